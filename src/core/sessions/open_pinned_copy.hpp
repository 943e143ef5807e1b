#pragma once
// A COPY open on a pin, as the pin's commit, rollback, savepoint rollback
// and savepoint release see it. Nobody may be left to drive such a COPY to
// its end (a Python exception raised while its rows were written keeps the
// object alive in the traceback while the block's exit rolls back), and the
// command would wait behind it for ever: a COPY FROM STDIN holds back
// everything written after it until its data ends, a COPY TO STDOUT
// everything read after it until its rows are pulled. So such a command
// ends every COPY still open on the pin first.

#include <boost/asio/awaitable.hpp>

namespace zun::core {

// The command that ends a COPY left open on its pin; the COPY object names
// it in what it reports afterwards. A savepoint command on a pin with no
// transaction block open is named as such: no savepoint exists there, and
// none was rolled back to or released.
enum class CopyEndedBy { finish, savepoint_rollback, savepoint_release, savepoint_without_block };

// What ending a COPY left open did.
enum class LeftOpenCopyEnd {
    was_over,  // it had ended already: nothing done
    aborted,   // a COPY FROM STDIN, aborted (CopyFail): its rows are discarded
    drained,   // a COPY TO STDOUT, the rest of its rows read and dropped
};

class OpenPinnedCopy {
public:
    // Ends the COPY if it is still open, once the step of it in progress
    // (which another thread may be driving) is over. The object reports the
    // end from then on.
    virtual boost::asio::awaitable<LeftOpenCopyEnd> end_left_open(CopyEndedBy by) = 0;

protected:
    OpenPinnedCopy() = default;
    ~OpenPinnedCopy() = default;
    OpenPinnedCopy(const OpenPinnedCopy&) = default;
    OpenPinnedCopy& operator=(const OpenPinnedCopy&) = default;
};

}  // namespace zun::core
