#include "python/credentials/credential_provider.hpp"

#include "common/forced_unwind.hpp"
#include "common/quote.hpp"
#include "core/credentials/credential_expiry.hpp"
#include "python/conversions/cached_py_object.hpp"
#include "python/conversions/carried_exception.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace zun::py {

namespace {

// The references one provider call takes, released together at its end.
// Not PyRefs: when the interpreter ends this thread inside the call (it
// asked for the lock while the interpreter finalises), the unwinding must
// not touch a reference count, since the lock is not held; the arena then
// leaks what it holds instead.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        if (thread_ending) return;
        for (PyObject* object : owned_) Py_DECREF(object);
    }

    // Takes over a new reference; passes nullptr through.
    PyObject* own(PyObject* object) {
        if (object != nullptr) owned_.push_back(object);
        return object;
    }

    // Keeps the first interrupt or exit request the user's code raised
    // during the call (an owned reference); it ends the call, whatever the
    // call answers.
    void keep_escape(PyObject* owned) {
        if (escaped_ == nullptr) escaped_ = owned;
    }
    PyObject* escaped() const noexcept { return escaped_; }

private:
    std::vector<PyObject*> owned_;
    PyObject* escaped_ = nullptr;  // one of owned_
};

thread_local Arena* current_arena = nullptr;

// The interpreter lock for one provider call, taken through the thread-state
// interface whether or not this thread has a thread state or holds the lock.
// Asking for it while the interpreter finalises may end the thread on the
// spot; the unwinding that follows then neither hands it back nor counts it.
class ProviderLock {
public:
    ProviderLock() {
        try {
            previous_ = PyGILState_Ensure();
        } catch (...) {
            rethrow_if_forced_unwind([] { thread_ending = true; });
            throw;
        }
        ++gil_hold_count;
    }
    ~ProviderLock() {
        if (thread_ending) return;
        --gil_hold_count;
        PyGILState_Release(previous_);
    }
    ProviderLock(const ProviderLock&) = delete;
    ProviderLock& operator=(const ProviderLock&) = delete;

private:
    PyGILState_STATE previous_{};
};

PyObject* own(PyObject* object) { return current_arena->own(object); }

// Takes the pending exception, if any, as an owned reference; an escape
// (see carried_exception) is kept for the caller. Returns the exception.
PyObject* take_pending() {
    PyObject* exception = own(PyErr_GetRaisedException());
    if (is_escape(exception)) current_arena->keep_escape(exception);
    return exception;
}

// Drops the pending exception, unless it is an escape.
void clear_error() { (void)take_pending(); }

// Reports the pending exception to the unraisable hook with `object`, unless
// it is an escape, which is kept instead.
void write_unraisable(PyObject* object) {
    PyObject* exception = take_pending();
    if (exception == nullptr || is_escape(exception)) return;
    PyErr_SetRaisedException(Py_NewRef(exception));
    PyErr_WriteUnraisable(object);
}

// The exception's type name, ": " and its text, then " (caused by ...)"
// with the text of its direct cause.
std::string describe_py_error(PyObject* exception);

// The value under "expires_at" as a wall-clock time, or the error text.
Result<core::WallTime, std::string> parse_expires_at(PyObject* value);

PyObject* lookup_mapping_class() {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "Mapping");
}

CachedPyObject mapping_class(lookup_mapping_class);

// The UTF-8 form of a str, or nothing (the encoding error dropped: its text
// would quote the value).
std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        clear_error();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string lossy_utf8(PyObject* text) {
    PyObject* bytes = own(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!bytes) {
        clear_error();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

std::string type_name_of(PyObject* object, const char* fallback) {
    PyObject* name = own(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        clear_error();
        return fallback;
    }
    return lossy_utf8(name);
}

// str() of an object; a str() that raises goes to the unraisable hook.
std::string object_text(PyObject* object) {
    PyObject* text = own(PyObject_Str(object));
    if (text) return lossy_utf8(text);
    write_unraisable(object);
    PyObject* name = own(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        clear_error();
        return "<unprintable object>";
    }
    return "<unprintable " + lossy_utf8(name) + " object>";
}

std::string type_text(PyObject* object) { return object_text(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

// Qualified type name, ": " and str() of the pending exception, which is
// cleared (an escape is kept, and its text is empty: the escape ends the
// call anyway).
std::string take_plain_error_text() {
    PyObject* exception = take_pending();
    if (!exception || is_escape(exception)) return "";
    std::string text;
    if (PyObject* name = own(PyType_GetQualName(Py_TYPE(exception)))) {
        text = lossy_utf8(name);
    } else {
        clear_error();
    }
    PyObject* message = own(PyObject_Str(exception));
    if (!message) {
        clear_error();
        return text + ": <exception str() failed>";
    }
    return text + ": " + lossy_utf8(message);
}

std::string take_described_error() {
    PyObject* exception = take_pending();
    if (!exception || is_escape(exception)) return "";
    return describe_py_error(exception);
}

// A float from the interpreter's float conversion: nothing, with the
// exception left set, when it fails.
std::optional<double> as_double(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return std::nullopt;
    return x;
}

bool is_mapping(PyObject* value) {
    if (PyDict_Check(value)) return true;
    PyObject* mapping = own(mapping_class.get().release());
    if (!mapping) {
        const std::string why = take_plain_error_text();
        throw std::runtime_error("importing collections.abc.Mapping failed: " + why);
    }
    const int found = PyObject_IsInstance(value, mapping);
    if (found < 0) {
        // The hook shows the object it is given: the answer's type, never
        // the answer, which may hold the secret.
        write_unraisable(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        return false;
    }
    return found == 1;
}

// The item under `key`; nothing (the error dropped) when the lookup raises.
PyObject* lookup(PyObject* mapping, const char* key) {
    PyObject* item = own(PyMapping_GetItemString(mapping, key));
    if (!item) clear_error();
    return item;
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    return value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
}

PyObject* text_object(const std::string& text) {
    return own(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Result<core::Credential, std::string> read_mapping(PyObject* answer) {
    if (PyObject* keys = own(PyMapping_Keys(answer))) {
        const Py_ssize_t count = PyList_GET_SIZE(keys);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* key = PyList_GET_ITEM(keys, i);
            const std::string name = PyUnicode_Check(key) ? lossy_utf8(key) : std::string();
            if (name != "password" && name != "username" && name != "expires_at") {
                return "credential_provider returned an unrecognised key " + debug_quote(name) +
                       "; accepted keys are 'password', 'username' and 'expires_at'";
            }
        }
    } else {
        clear_error();
    }

    core::Credential credential;
    PyObject* password = own(PyMapping_GetItemString(answer, "password"));
    if (!password) {
        clear_error();
        return std::string("the mapping returned by credential_provider has no 'password' key");
    }
    if (!PyUnicode_Check(password)) return "'password' must be a str, got " + type_text(password);
    auto password_text = utf8_of(password);
    if (!password_text) return std::string("'password' is a str that cannot be encoded as UTF-8");
    credential.password = std::move(*password_text);

    PyObject* username = lookup(answer, "username");
    if (username != nullptr && username != Py_None) {
        if (!PyUnicode_Check(username)) return "'username' must be a str, got " + type_text(username);
        auto username_text = utf8_of(username);
        if (!username_text) return std::string("'username' is a str that cannot be encoded as UTF-8");
        credential.username = std::move(*username_text);
    }

    PyObject* expires_at = lookup(answer, "expires_at");
    if (expires_at != nullptr && expires_at != Py_None) {
        auto when = parse_expires_at(expires_at);
        if (!when) return std::move(when).error();
        credential.expires_at = *when;
    }
    return credential;
}

Result<core::Credential, std::string> call_locked(PyObject* callable, const core::CredentialContext& context) {
    PyObject* argument = own(PyDict_New());
    if (!argument || !set_item(argument, "host", text_object(context.host)) ||
        !set_item(argument, "port", own(PyLong_FromUnsignedLong(context.port))) ||
        !set_item(argument, "user", text_object(context.user)) ||
        !set_item(argument, "dbname", text_object(context.dbname))) {
        return "building context: " + take_plain_error_text();
    }

    PyObject* answer = own(PyObject_CallOneArg(callable, argument));
    if (!answer) return "credential_provider raised " + take_described_error();

    if (PyUnicode_Check(answer)) {
        if (auto password = utf8_of(answer)) return core::Credential{std::move(*password), {}, {}};
    }
    if (!is_mapping(answer)) {
        return "credential_provider must return str, or a mapping with a 'password' key (optionally 'username' "
               "and 'expires_at'); got " +
               type_text(answer);
    }
    return read_mapping(answer);
}

std::string describe_py_error(PyObject* exception) {
    std::string text = type_name_of(exception, "Exception") + ": " + object_text(exception);
    if (PyObject* cause = own(PyException_GetCause(exception))) {
        text += " (caused by " + object_text(cause) + ")";
    }
    return text;
}

Result<core::WallTime, std::string> parse_expires_at(PyObject* value) {
    // Asking for the attribute and finding none, or failing to ask, both
    // mean "no timestamp method".
    PyObject* method = own(PyObject_GetAttrString(value, "timestamp"));
    if (!method) clear_error();
    std::optional<double> seconds;
    if (method) {
        PyObject* stamp = own(PyObject_CallNoArgs(method));
        if (!stamp) return "expires_at.timestamp() failed: " + take_described_error();
        seconds = as_double(stamp);
        if (!seconds) return "expires_at.timestamp() did not return a number: " + take_plain_error_text();
    } else {
        seconds = as_double(value);
        if (!seconds) {
            clear_error();
            return "expires_at must be a datetime or a POSIX timestamp, got " + type_text(value);
        }
    }
    return core::expires_at_to_system_time(*seconds);
}

}  // namespace

Result<core::Credential, core::CredentialFailure> PyCredentialProvider::call(const core::CredentialContext& context,
                                                                             core::ProviderCallGate& gate) {
    // A thread that takes the lock while the interpreter finalises is ended
    // by the interpreter on the spot; do not ask for it then.
    if (!interpreter_running()) return core::CredentialFailure::because("the Python interpreter is shutting down");
    ProviderLock held;
    // Passed only now that the lock is held: close_sync closes the gate
    // while it holds the lock, so a call that waited for the lock meanwhile
    // does not run the user's code after the driver was closed.
    if (!gate.enter())
        return core::CredentialFailure::because("the driver was closed before the credential_provider was called");
    std::optional<Result<core::Credential, std::string>> result;
    ForeignExceptionPtr escaped;
    std::string escape_text;
    {
        Arena arena;
        Arena* const outer = std::exchange(current_arena, &arena);
        try {
            result.emplace(call_locked(callable_.get(), context));
            if (arena.escaped() != nullptr) {
                escaped = carry_exception(arena.escaped());
                escape_text = "credential_provider raised " + type_name_of(arena.escaped(), "BaseException");
            }
        } catch (...) {
            current_arena = outer;
            rethrow_if_forced_unwind([] { thread_ending = true; });
            throw;
        }
        current_arena = outer;
    }
    // An interrupt or an exit request raised anywhere in the user's code
    // ends the call, whatever it answered otherwise.
    if (escaped) return core::CredentialFailure::escape(std::move(escaped), std::move(escape_text));
    if (!*result) return core::CredentialFailure::because(std::move(*result).error());
    return std::move(*result).value();
}

void PyCredentialProvider::report_unraised(const ForeignException& escaped) {
    if (!interpreter_running()) return;
    ProviderLock held;
    // A thread that held the lock already may have an exception of its own
    // pending: it is set again once the hook has run.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        PyErr_SetRaisedException(carried_object(escaped));
        // The hook is shown the provider, which the report is "ignored in".
        PyErr_WriteUnraisable(callable_.get());
    } catch (...) {
        // The hook let the lock go and the interpreter ended this thread.
        rethrow_if_forced_unwind([] { thread_ending = true; });
        throw;
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace zun::py
