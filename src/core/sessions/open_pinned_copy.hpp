#pragma once
// A COPY open on a pin, as the pin's commit and rollback see it. Nobody may
// be left to drive such a COPY to its end (a Python exception raised while
// its rows were written keeps the object alive in the traceback while the
// block's exit rolls back), and the finishing command would wait behind it
// for ever: a COPY FROM STDIN holds back everything written after it until
// its data ends, a COPY TO STDOUT everything read after it until its rows
// are pulled. So the finishing command ends every COPY still open on the
// pin first.

#include <boost/asio/awaitable.hpp>

namespace zun::core {

class OpenPinnedCopy {
public:
    // Ends the COPY if it is still open, once the step of it in progress
    // (which another thread may be driving) is over: a COPY FROM STDIN is
    // aborted (CopyFail, its rows discarded), the rest of a COPY TO STDOUT is
    // read and dropped. True when this call ended it. The object reports
    // the end from then on.
    virtual boost::asio::awaitable<bool> end_for_finish() = 0;

protected:
    OpenPinnedCopy() = default;
    ~OpenPinnedCopy() = default;
    OpenPinnedCopy(const OpenPinnedCopy&) = default;
    OpenPinnedCopy& operator=(const OpenPinnedCopy&) = default;
};

}  // namespace zun::core
