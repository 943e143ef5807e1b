#pragma once
// What a completed command means for the statements a connection keeps
// prepared, read from the first word of its CommandComplete tag.
//
// The server refuses a prepared statement whose result columns changed
// under it ("cached plan must not change result type") and one that is no
// longer there. A connection that completed a schema change (CREATE, ALTER,
// DROP: a table's columns changed, a view replaced, an object dropped or
// shadowed) or removed its statements (DISCARD, DEALLOCATE) must prepare its
// texts afresh. COMMENT, GRANT, REVOKE, TRUNCATE and the maintenance
// commands change neither a result's columns nor what a statement refers
// to, and so leave the statements alone. A ROLLBACK (of a block or to a
// savepoint) undoes whatever schema change ran before it in the block,
// which leaves a statement prepared after that change just as stale; the
// connection task tells that case apart, since only it knows what the block
// did. So does a block that ends by anything but a COMMIT that succeeded (a
// COMMIT that failed, PREPARE TRANSACTION): a COMMIT is told apart for that.
//
// Checked once per CommandComplete, on the connection's read path: a switch
// on the first byte, then one comparison.

#include <cstdint>
#include <string_view>

namespace zun::wire {

enum class CommandTagEffect : std::uint8_t {
    None,
    // The command may have made the connection's prepared statements stale
    // or removed them.
    StatementsStale,
    // A ROLLBACK: stale statements only after a schema change in the block.
    RollsBack,
    // A COMMIT (or END): the block's changes stay, its statements with them.
    Commits,
};

// `tag` is the CommandComplete's text, with or without its closing NUL.
CommandTagEffect command_tag_effect(std::string_view tag) noexcept;

}  // namespace zun::wire
