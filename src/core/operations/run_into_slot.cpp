/*
 * Turns a failure that escaped an operation task into a connection-kind error outcome whose text
 * carries the panic prefix.
 */
#include "core/operations/run_into_slot.hpp"

#include <stdexcept>

namespace zun::core {

QueryOutcome task_failure_outcome(std::exception_ptr failure) {
    std::string text;
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const char* payload) {
        text = payload;
    } catch (const std::string& payload) {
        text = payload;
    } catch (...) {
        // A payload that is neither an exception nor a string has no text of its own.
        text = kNonStringPanic;
    }
    return error_outcome(std::string(kTaskPanicPrefix) + text, DriverErrorKind::Connection);
}

}  // namespace zun::core
