#pragma once
// Where the rows of a result may go before the rest of it has arrived. A
// result that comes in several batches is otherwise held whole until its
// end, and whoever turns it into objects starts only then; a taker that
// converts the rows as they come does that work while the server is still
// producing the rest. The reader of the result hands on what it has gathered
// each time it is about to wait for more.

#include "wire/statements/row_set.hpp"

namespace zun::wire {

class EarlyRows {
public:
    // Offered the rows gathered since the last offer, all of them in order
    // and none of them empty: true once they are taken (moved out of
    // `rows`, which is left for the rest), false to leave them where they
    // are, to come with the rest.
    virtual bool take(RowSet& rows) noexcept = 0;

protected:
    ~EarlyRows() = default;
};

}  // namespace zun::wire
