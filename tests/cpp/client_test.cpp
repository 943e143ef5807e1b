// The Client handle: sending, reading an answer across batches, the end of
// the connection as clients see it, the encode buffer's discipline, the
// Close of dropped statements, and the type cache.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "wire/protocol/bind_param.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/channel/request_encoders.hpp"
#include "wire/errors/sql_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
using test::tag_of;
namespace be = test::be;
namespace fe = test::fe;

// The type bytes of the answer's messages, with '!' standing for the error
// that ended it, followed by that error's kind.
struct Reading {
    // One character per result from next: a message's type byte, or '!' for an error.
    std::string tags;
    std::vector<ErrorKind> errors;
};

// Reads `count` results of Responses::next, errors included.
asio::awaitable<Reading> read_n(Responses responses, int count) {
    // Always reads exactly count results. Once an answer is over, further reads give a Closed
    // error, which is why several tests expect a final "!".
    Reading r;
    for (int i = 0; i < count; ++i) {
        auto message = co_await responses.next();
        if (message) {
            r.tags += tag_of(*message);
        } else {
            r.tags += '!';
            r.errors.push_back(message.error().kind());
        }
    }
    co_return r;
}

// Sends the bytes as one request and returns the stream that yields that request's answer.
Responses send_raw(ClientInner& client, std::string_view bytes) {
    auto responses = client.send(RequestMessages::single(Bytes::copy_from(bytes)));
    EXPECT_TRUE(responses.has_value());
    return std::move(*responses);
}

// The harness's startup hands the client the process id 42 and secret key 4242, and the status 'I'
// for idle.
TEST(ClientTest, FreshClientIsIdleAndOpen) {
    ConnectionHarness h;
    EXPECT_EQ(h.client().ready_status(), 'I');
    EXPECT_FALSE(h.client().is_closed());
    EXPECT_EQ(h.client().process_id(), 42);
    EXPECT_EQ(h.client().secret_key(), 4242);
}

// The ErrorResponse arrives first as a Db error, the ReadyForQuery after it is still delivered,
// and then Closed ends the answer. The client records the 'E' status from that ReadyForQuery.
TEST(ClientTest, ErrorResponseComesFirstAndTheRestOfItsBatchStaysReadable) {
    ConnectionHarness h;
    auto reading = h.spawn(read_n(send_raw(h.inner(), fe::query("SELECT x")), 3));
    h.server().expect(fe::query("SELECT x"));
    h.server().send(be::error_response("42703", "column \"x\" does not exist") + be::ready_for_query('E'));
    auto r = await_future(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "!Z!");
    EXPECT_EQ(r->errors, (std::vector<ErrorKind>{ErrorKind::Db, ErrorKind::Closed}));
    EXPECT_EQ(h.client().ready_status(), 'E');
}

// The error keeps the server's SQLSTATE and message.
TEST(ClientTest, ErrorResponseCarriesTheServerError) {
    ConnectionHarness h;
    auto next = h.spawn([](Responses responses) -> asio::awaitable<std::string> {
        auto message = co_await responses.next();
        if (message || !message.error().db_error()) co_return "no server error";
        const DbError& db = *message.error().db_error();
        co_return std::string(db.code().code()) + " " + std::string(db.message());
    }(send_raw(h.inner(), fe::query("SELECT x"))));
    h.server().expect(fe::query("SELECT x"));
    h.server().send(be::error_response("42703", "column \"x\" does not exist") + be::ready_for_query());
    EXPECT_EQ(await_future(next), "42703 column \"x\" does not exist");
}

// The ParameterStatus in the middle never reaches the reader: "TDDCZ" has no tag for it, and the
// sixth read ends the answer.
TEST(ClientTest, AnswerInSeveralBatchesIsReadWithoutAGap) {
    ConnectionHarness h;
    auto reading = h.spawn(read_n(send_raw(h.inner(), fe::query("SELECT v")), 6));
    h.server().expect(fe::query("SELECT v"));
    // Sent apart, and cut by a ParameterStatus: at least three batches.
    h.server().send(be::row_description({"v"}) + be::data_row({"1"}));
    h.server().send(be::parameter_status("a", "b") + be::data_row({"2"}));
    h.server().send(be::command_complete("SELECT 2") + be::ready_for_query());
    auto r = await_future(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "TDDCZ!");
    EXPECT_EQ(r->errors, (std::vector<ErrorKind>{ErrorKind::Closed}));
}

// The CommandComplete gives a Parse error for this request only. The following ReadyForQuery is
// still delivered, and the connection stays open.
TEST(ClientTest, UndecodableMessageIsAParseErrorOfThatRequest) {
    ConnectionHarness h;
    auto reading = h.spawn(read_n(send_raw(h.inner(), fe::query("SELECT 1")), 3));
    h.server().expect(fe::query("SELECT 1"));
    // A CommandComplete without its NUL; the next message stays readable.
    h.server().send(test::message('C', "SELECT 1") + be::ready_for_query());
    auto r = await_future(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "!Z!");
    EXPECT_EQ(r->errors, (std::vector<ErrorKind>{ErrorKind::Parse, ErrorKind::Closed}));
    EXPECT_FALSE(h.client().is_closed());
}

// The CommandComplete sent before the close still reaches the waiting reader. After that the
// connection's outcome is Closed, and later sends fail with Closed.
TEST(ClientTest, AfterTheServerCloses_ClientIsClosedAndSendsFail) {
    ConnectionHarness h;
    auto waiting = h.spawn(read_n(send_raw(h.inner(), fe::query("SELECT 1")), 1));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("BEGIN") + be::ready_for_query('T'));
    h.server().close();
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind(), ErrorKind::Closed);

    // is_closed reports the end the server caused.
    EXPECT_TRUE(h.client().is_closed());
    // The last status recorded stays readable.
    EXPECT_EQ(h.client().ready_status(), 'T');
    auto sent = h.inner().send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 2"))));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Closed);
    auto r = await_future(waiting);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "C");
}

// When a copy-in request is refused, its receiver is dropped and the sink sees itself closed, so a
// writer does not keep feeding a request that will never run.
TEST(ClientTest, CopyRequestRefusedByAClosedConnectionEndsItsCopyChannel) {
    ConnectionHarness h;
    h.server().close();
    ASSERT_TRUE(h.outcome());
    auto [sink, receiver] = make_copy_in_channel();
    auto sent = h.inner().send(RequestMessages::copy_in(std::move(receiver)));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Closed);
    EXPECT_TRUE(sink.is_closed());
}

// A parameter count mismatch fails with Parameters. A query holding a NUL fails with Encode, whose
// cause names the embedded null. The explicit lengths 10 and 8 keep the \0 inside the string_view.
TEST(ClientTest, FailedEncodingSendsNothingAndLeavesTheBufferUsable) {
    ConnectionHarness h;
    const std::vector<PgType> two{*PgType::from_oid(23), *PgType::from_oid(23)};
    const Statement statement = Statement::unnamed(two, {});
    const std::vector<OidParam> three{OidParam(1), OidParam(2), OidParam(3)};

    auto mismatch = encode_bind_execute(h.inner(), statement, three);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::Parameters);
    EXPECT_EQ(mismatch.error().to_string(), "expected 2 parameters but got 3");

    struct Case {
        const char* name;
        WireResult<Bytes> (*encode)(ClientInner&);
    };
    // Each encoder is run against the same client, so a failure that left bytes in the shared
    // encode buffer would show up in the next request.
    const Case failing[] = {
        {"simple query", [](ClientInner& c) { return encode_simple_query(c, std::string_view("SELECT \0 1", 10)); }},
        {"typed query",
         [](ClientInner& c) { return encode_query_typed(c, std::string_view("SELECT \0 1", 10), {}); }},
        {"prepare", [](ClientInner& c) { return encode_prepare(c, "s1", std::string_view("SELECT \0", 8), {}); }},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.name);
        auto encoded = c.encode(h.inner());
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error().kind(), ErrorKind::Encode);
        ASSERT_NE(encoded.error().cause(), nullptr);
        EXPECT_EQ(encoded.error().cause()->to_string(), "string contains embedded null");
    }

    // Nothing of the failed requests lingers in front of the next one.
    auto request = encode_simple_query(h.inner(), "SELECT 1");
    // The request must be exactly one Query message, with nothing left over from the failed
    // encodes.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(test::printable(request->view()), test::printable(fe::query("SELECT 1")));
    auto reading = h.spawn(read_n(send_raw(h.inner(), request->view()), 2));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    auto r = await_future(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "CZ");
}

TEST(ClientTest, EncodedRequestsHaveTheirMessagesInOrder) {
    ConnectionHarness h;
    const Statement statement = Statement::unnamed({*PgType::from_oid(26)}, {});
    const std::vector<OidParam> one{OidParam(7)};
    const PgType oid_type = *PgType::from_oid(26);
    const OidParam value(7);
    const BindArg args[] = {{value, oid_type}};
    const PgType types[] = {oid_type};

    struct Case {
        const char* name;
        WireResult<Bytes> encoded;
        std::string tags;
    };
    Case cases[] = {
        {"bind execute", encode_bind_execute(h.inner(), statement, one), "BES"},
        {"typed query", encode_query_typed(h.inner(), "SELECT $1", args), "PDBES"},
        {"prepare", encode_prepare(h.inner(), "s9", "SELECT $1", types), "PDS"},
        {"simple query", encode_simple_query(h.inner(), "SELECT 1"), "Q"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.encoded.has_value());
        std::string tags;
        std::string_view bytes = c.encoded->view();
        // Walks the messages. Each one is a type byte plus a 4-byte big-endian length that counts
        // itself but not the type byte, so it spans len + 1 bytes; a Sync with length 4 takes 5.
        // Leftover bytes or a length past the end fail the test.
        while (bytes.size() >= 5) {
            tags += bytes[0];
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 1);
            const std::size_t len =
                (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
            ASSERT_LE(len + 1, bytes.size());
            bytes.remove_prefix(len + 1);
        }
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(tags, c.tags);
    }
}

// Dropping the last of two copies makes the client queue Close and Sync before the next request.
// The CloseComplete and ReadyForQuery that answer it are swallowed, so the reader sees only "CZ".
TEST(ClientTest, DroppingTheLastStatementHandleClosesItOnTheServer) {
    ConnectionHarness h;
    {
        const Statement statement = Statement::create(h.client().inner(), "s17", {}, {});
        const Statement copy = statement;
    }
    // The Close and Sync arrive with no request of their own being sent.
    h.server().expect(fe::close_statement("s17") + fe::sync());
    // The Close's answer is read and discarded; the next request gets its
    // own.
    auto reading = h.spawn(read_n(send_raw(h.inner(), fe::query("SELECT 1")), 2));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::close_complete() + be::ready_for_query() + be::command_complete("SELECT 0") +
                    be::ready_for_query());
    auto r = await_future(reading);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tags, "CZ");
}

// The statement is released after its client and server are gone. Dropping the client sends
// Terminate and then closes the socket.
TEST(ClientTest, StatementOutlivingItsClientClosesNothing) {
    std::optional<Statement> statement;
    {
        ConnectionHarness h;
        statement = Statement::create(h.client().inner(), "s18", {}, {});
        h.drop_client();
        h.server().expect(fe::terminate());
        EXPECT_TRUE(h.server().expect_eof());
    }
    statement.reset();
}

// The token copies the process id, secret key and SSL mode. It has socket settings only after
// set_socket_settings was called, and then the values are equal to those given.
TEST(ClientTest, CancelTokenCopiesWhatACancelRequestNeeds) {
    ConnectionHarness h;
    CancelToken without = h.client().cancel_token();
    EXPECT_FALSE(without.socket_settings.has_value());
    EXPECT_EQ(without.process_id, 42);
    EXPECT_EQ(without.secret_key, 4242);
    EXPECT_EQ(without.ssl_mode, SslMode::Disable);

    SocketSettings settings{ServerAddr::unix_socket("/run/postgresql"), std::nullopt, 5432, std::nullopt,
                            std::nullopt, std::nullopt};
    h.client().set_socket_settings(settings);
    CancelToken with = h.client().cancel_token();
    ASSERT_TRUE(with.socket_settings.has_value());
    EXPECT_EQ(*with.socket_settings, settings);
}

// A second set_type for the same oid replaces the first. The typeinfo, enum and composite
// statement slots are filled independently.
TEST(TypeCacheTest, KeepsTheLatestEntryPerSlotAndOid) {
    TypeCache cache;
    EXPECT_FALSE(cache.typeinfo().has_value());
    EXPECT_FALSE(cache.cached_type(23).has_value());

    const PgType first = PgType::create("mood", 90001, PgTypeKind::enumeration({"sad", "ok"}), "public");
    const PgType second = PgType::create("mood2", 90001, PgTypeKind::enumeration({"happy"}), "public");
    cache.set_type(90001, first);
    cache.set_type(90001, second);
    ASSERT_TRUE(cache.cached_type(90001).has_value());
    EXPECT_EQ(cache.cached_type(90001)->name(), "mood2");
    EXPECT_FALSE(cache.cached_type(23).has_value());

    cache.set_typeinfo(Statement::unnamed({}, {}), 0);
    cache.set_typeinfo_enum(Statement::unnamed({*PgType::from_oid(26)}, {}), 0);
    ASSERT_TRUE(cache.typeinfo().has_value());
    EXPECT_TRUE(cache.typeinfo()->params().empty());
    ASSERT_TRUE(cache.typeinfo_enum().has_value());
    EXPECT_EQ(cache.typeinfo_enum()->params().size(), 1u);
    EXPECT_FALSE(cache.typeinfo_composite().has_value());
}

// Each catalog statement is stored with the invalidation count it was prepared under.
TEST(TypeCacheTest, CatalogStatementsFollowTheInvalidationCount) {
    TypeCache cache;
    const PgType mood = PgType::create("mood", 90001, PgTypeKind::enumeration({"sad"}), "public");
    cache.set_type(90001, mood);
    cache.set_typeinfo(Statement::unnamed({}, {}), 0);
    cache.set_typeinfo_enum(Statement::unnamed({}, {}), 0);

    // The same count leaves the statements in place.
    cache.forget_statements_if_invalidated(0);
    EXPECT_TRUE(cache.typeinfo().has_value());

    // The count moved: every catalog statement goes, the descriptors stay.
    cache.forget_statements_if_invalidated(1);
    // A statement slot is emptied when its count changes, while type descriptors survive.
    EXPECT_FALSE(cache.typeinfo().has_value());
    EXPECT_FALSE(cache.typeinfo_enum().has_value());
    EXPECT_TRUE(cache.cached_type(90001).has_value());

    // Prepared under the old count by a lookup that began before the move.
    cache.set_typeinfo(Statement::unnamed({}, {}), 0);
    // A statement prepared under count 0 is not kept once the cache has seen count 1.
    EXPECT_FALSE(cache.typeinfo().has_value());

    cache.set_typeinfo(Statement::unnamed({}, {}), 1);
    EXPECT_TRUE(cache.typeinfo().has_value());

    // Kept under a newer count than the last forget saw: the others go.
    cache.set_typeinfo_composite(Statement::unnamed({}, {}), 2);
    // Storing under a newer count, 2, drops the statements held under 1 and keeps the new one.
    EXPECT_FALSE(cache.typeinfo().has_value());
    EXPECT_TRUE(cache.typeinfo_composite().has_value());
    // A forget with a count older than 2 leaves the composite statement in place.
    cache.forget_statements_if_invalidated(1);
    EXPECT_TRUE(cache.typeinfo_composite().has_value());
}

}  // namespace
}  // namespace zun::wire
