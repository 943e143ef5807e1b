// The catalog type lookup: the descriptors it builds for every sort of
// custom type on the test server, its per-connection cache (counted by the
// server's own execution counts of the catalog statements), and, from the
// fake server, the fallbacks for catalogs older servers have.

#include "extended_query_support.hpp"
#include "support/connection_harness.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"
#include "wire/statements/type_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun::wire {
namespace {

using namespace std::string_literals;
using test::ClusterTest;
using test::ConnectionHarness;
using test::cause_chain;
using test::code_of;
using test::expect_error;
using test::expect_ok;

// A descriptor and everything it refers to, as one line of text.
std::string describe(const PgType& type) {
    // Built-in types print as their name alone, for example "_text" for 1009. Custom types add
    // their kind, and kinds that refer to other types recurse into them.
    if (type.is_builtin()) return std::string(type.name());
    const PgTypeKind& kind = type.kind();
    std::string out = std::string(type.name()) + ": ";
    switch (kind.tag()) {
        case PgTypeKind::Tag::Simple:
            return out + "Simple";
        case PgTypeKind::Tag::Pseudo:
            return out + "Pseudo";
        case PgTypeKind::Tag::Enum: {
            out += "Enum[";
            // Labels print in the order the descriptor holds them, joined by ", ". An enum with no
            // labels prints as "Enum[]".
            for (std::size_t i = 0; i < kind.labels().size(); ++i) out += (i ? ", " : "") + kind.labels()[i];
            return out + "]";
        }
        case PgTypeKind::Tag::Array:
            return out + "Array(" + describe(*kind.element()) + ")";
        case PgTypeKind::Tag::Range:
            return out + "Range(" + describe(*kind.subtype()) + ")";
        case PgTypeKind::Tag::Multirange:
            return out + "Multirange(" + describe(*kind.subtype()) + ")";
        case PgTypeKind::Tag::Domain:
            return out + "Domain(" + describe(*kind.base()) + ")";
        // Each field prints as its name, then its type's description. For example "trio:
        // Composite(a int4, m mood: Enum[sad, happy])".
        case PgTypeKind::Tag::Composite: {
            out += "Composite(";
            for (std::size_t i = 0; i < kind.fields().size(); ++i)
                out += (i ? ", " : "") + kind.fields()[i].name + " " + describe(kind.fields()[i].type);
            return out + ")";
        }
    }
    // Reached only for a tag that no case above handles.
    return out + "?";
}

// Runs against the test cluster. The helpers it uses, such as connect, exec, q, single and
// oid_of_type, come from ClusterTest.
class TypeLookupTest : public ClusterTest {
protected:
    // Runs get_type to completion on the test runtime. Any error fails the test with the OID in
    // the message.
    std::optional<PgType> lookup(const Client& on, std::uint32_t oid) {
        return expect_ok(rt_.run(get_type(on.inner(), oid)), "lookup of " + std::to_string(oid));
    }

    // How often the connection's catalog statements have been executed, by
    // the server's count of plans made for them.
    int catalog_executions(const Client& on) {
        const TypeCache& cache = on.inner()->type_cache();
        int total = 0;
        for (const auto& statement : {cache.typeinfo(), cache.typeinfo_enum(), cache.typeinfo_composite()}) {
            // A statement the cache has not prepared yet adds nothing to the total.
            if (!statement) continue;
            total += std::stoi(single(on, "SELECT generic_plans + custom_plans FROM pg_prepared_statements "
                                          "WHERE name = '" + std::string(statement->name()) + "'"));
        }
        return total;
    }
};

// Three built-in OIDs must resolve on a fresh connection without preparing any catalog statement.
// The empty pg_prepared_statements result shows nothing was sent for them.
TEST_F(TypeLookupTest, BuiltinTypesNeedNoRequest) {
    auto fresh = connect();
    ASSERT_TRUE(fresh);
    for (const std::uint32_t oid : {23u, 1009u, 3904u}) {
        auto type = lookup(fresh->client, oid);
        ASSERT_TRUE(type);
        EXPECT_TRUE(type->is_builtin());
        EXPECT_EQ(type->oid(), oid);
    }
    EXPECT_EQ(describe(*lookup(fresh->client, 1009)), "_text");
    const TypeCache& cache = fresh->client.inner()->type_cache();
    EXPECT_FALSE(cache.typeinfo());
    EXPECT_TRUE(column(fresh->client, "SELECT name FROM pg_prepared_statements").empty());
}

// An OID that names no type gives UnexpectedMessage instead of a database error, and nothing is
// cached for it.
TEST_F(TypeLookupTest, AnOidWithoutATypeIsUnexpected) {
    auto failed = expect_error(rt_.run(get_type(inner(), 4000000000u)), "no such type");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::UnexpectedMessage);
    EXPECT_EQ(failed->to_string(), "unexpected message from server");
    EXPECT_FALSE(inner()->type_cache().cached_type(4000000000u));
    // The catalog statement it prepared stays for the next lookup.
    EXPECT_TRUE(inner()->type_cache().typeinfo());
}

// Each type here checks one rule of the descriptors. Enum labels follow sort order, not creation
// order ("late" prints a, b, c). A dropped attribute is left out of a composite. A table's row
// type is a composite. Domains nest and may wrap arrays or composites. A named multirange is
// described as Simple. citext and hstore are extension types on the test server.
TEST_F(TypeLookupTest, DescribesEachSortOfType) {
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'happy')");
    exec("CREATE TYPE " + q("late") + " AS ENUM ('b')");
    exec("ALTER TYPE " + q("late") + " ADD VALUE 'a' BEFORE 'b'");
    exec("ALTER TYPE " + q("late") + " ADD VALUE 'c' AFTER 'b'");
    exec("CREATE TYPE " + q("nothing") + " AS ENUM ()");
    exec("CREATE DOMAIN " + q("small") + " AS int4 CHECK (VALUE < 100)");
    exec("CREATE DOMAIN " + q("tiny") + " AS " + q("small") + " CHECK (VALUE < 10)");
    exec("CREATE TYPE " + q("trio") + " AS (a int4, gone text, m " + q("mood") + ")");
    exec("ALTER TYPE " + q("trio") + " DROP ATTRIBUTE gone");
    exec("CREATE TABLE " + q("person") + " (id int8, name text)");
    exec("CREATE DOMAIN " + q("ints") + " AS int4[]");
    exec("CREATE DOMAIN " + q("moods") + " AS " + q("mood") + "[]");
    exec("CREATE DOMAIN " + q("checked_trio") + " AS " + q("trio") + " CHECK ((VALUE).a > 0)");
    exec("CREATE TYPE " + q("floatrange") + " AS RANGE (subtype = float8, multirange_type_name = " +
         q("floatmultirange") + ")");
    exec("CREATE TYPE " + q("moodrange") + " AS RANGE (subtype = " + q("mood") + ")");

    struct Case {
        std::string type;
        std::string description;
    };
    // Array types are looked up through their "[]" spelling, and their descriptors carry the
    // array's own name, such as "_mood".
    const Case cases[] = {
        {q("mood"), "mood: Enum[sad, happy]"},
        {q("late"), "late: Enum[a, b, c]"},
        {q("nothing"), "nothing: Enum[]"},
        {q("mood") + "[]", "_mood: Array(mood: Enum[sad, happy])"},
        {q("tiny"), "tiny: Domain(small: Domain(int4))"},
        {q("trio"), "trio: Composite(a int4, m mood: Enum[sad, happy])"},
        {q("person"), "person: Composite(id int8, name text)"},
        {q("ints"), "ints: Domain(_int4)"},
        {q("moods"), "moods: Domain(_mood: Array(mood: Enum[sad, happy]))"},
        {q("checked_trio"), "checked_trio: Domain(trio: Composite(a int4, m mood: Enum[sad, happy]))"},
        {q("floatrange"), "floatrange: Range(float8)"},
        {q("floatmultirange"), "floatmultirange: Simple"},
        {q("moodrange") + "[]", "_moodrange: Array(moodrange: Range(mood: Enum[sad, happy]))"},
        {"citext", "citext: Simple"},
        {"hstore[]", "_hstore: Array(hstore: Simple)"},
    };
    // SCOPED_TRACE marks a failure with the type being checked, so one wrong description does not
    // hide which case it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::uint32_t oid = oid_of_type(c.type);
        auto type = lookup(client(), oid);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->oid(), oid);
        EXPECT_EQ(describe(*type), c.description);
    }
    // The namespace as the catalog names it.
    EXPECT_EQ(lookup(client(), oid_of_type(q("mood")))->schema(), schema_);
    EXPECT_EQ(lookup(client(), oid_of_type("citext"))->schema(),
              single(client(), "SELECT extnamespace::regnamespace::text FROM pg_extension WHERE extname = 'citext'"));
}

// Counting through pg_prepared_statements shows exactly how many catalog round trips each
// connection made.
TEST_F(TypeLookupTest, EachConnectionLooksATypeUpOnce) {
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'happy')");
    const std::uint32_t array_oid = oid_of_type(q("mood") + "[]");
    const std::uint32_t enum_oid = oid_of_type(q("mood"));

    auto first = lookup(client(), array_oid);
    ASSERT_TRUE(first);
    // The array's row, the enum's row and the enum's labels.
    EXPECT_EQ(catalog_executions(client()), 3);
    ASSERT_TRUE(inner()->type_cache().cached_type(array_oid));
    ASSERT_TRUE(inner()->type_cache().cached_type(enum_oid));

    // A second lookup, and a statement using both types, query nothing.
    auto second = lookup(client(), array_oid);
    ASSERT_TRUE(second);
    EXPECT_EQ(describe(*second), describe(*first));
    // Preparing a statement whose parameter and column use these types must resolve them from the
    // cache. The count stays at 3.
    auto statement = expect_ok(
        rt_.run(prepare_typed(client(), "SELECT $1::" + q("mood") + "[], $2::" + q("mood"), {})), "prepare");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->params()[0].kind().tag(), PgTypeKind::Tag::Array);
    EXPECT_EQ(statement->columns()[1].type().kind().tag(), PgTypeKind::Tag::Enum);
    EXPECT_EQ(catalog_executions(client()), 3);

    // Another connection keeps a cache of its own.
    auto other = connect();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->client.inner()->type_cache().cached_type(enum_oid));
    auto there = lookup(other->client, enum_oid);
    ASSERT_TRUE(there);
    // Two executions on the second connection: the enum's row and its labels, with no array row.
    // The first connection's count is unchanged.
    EXPECT_EQ(catalog_executions(other->client), 2);
    EXPECT_EQ(catalog_executions(client()), 3);
}

// A cached descriptor is not refreshed after ALTER TYPE. Only a new connection, with an empty
// cache, sees the added label.
TEST_F(TypeLookupTest, TypeChangedAfterCachingKeepsItsDescriptor) {
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad')");
    const std::uint32_t oid = oid_of_type(q("mood"));
    EXPECT_EQ(describe(*lookup(client(), oid)), "mood: Enum[sad]");
    exec("ALTER TYPE " + q("mood") + " ADD VALUE 'happy'");
    EXPECT_EQ(describe(*lookup(client(), oid)), "mood: Enum[sad]");
    auto other = connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(describe(*lookup(other->client, oid)), "mood: Enum[sad, happy]");
}

// ---- catalogs of older servers, from the fake server -----------------------

const std::string kTypeInfoColumns = test::be::row_description_typed({{"typname", 19},
                                                                       {"typtype", 18},
                                                                       {"typelem", 26},
                                                                       {"rngsubtype", 26},
                                                                       {"typbasetype", 26},
                                                                       {"nspname", 19},
                                                                       {"typrelid", 26}});

// One typeinfo row for the fake server. The range-subtype column is NULL, the base type and
// relation are 0, and the namespace is "public".
std::string type_row(std::string_view name, char typtype, std::uint32_t element) {
    return test::be::data_row({name, std::string(1, typtype), test::be::oid_bytes(element), std::nullopt,
                               test::be::oid_bytes(0), "public", test::be::oid_bytes(0)});
}

// Reads a prepare of `sql` and returns the statement name it uses.
std::string expect_prepare_of(test::FakeServer& server, std::string_view sql) {
    // Parse body: the statement name up to its NUL terminator, then the SQL text.
    auto [tag, body] = server.read_message();
    EXPECT_EQ(tag, 'P');
    const std::string name = body.substr(0, body.find('\0'));
    EXPECT_EQ(body.substr(name.size() + 1, sql.size()), sql);
    // The Parse must be followed by exactly a Describe and a Sync.
    EXPECT_EQ(test::read_request(server), "DS");
    return name;
}

// A successful prepare reply. It declares one parameter of type 26 and the given row description,
// then ReadyForQuery.
void answer_prepare(test::FakeServer& server, const std::string& columns) {
    server.send(test::be::parse_complete() + test::be::parameter_description({26}) + columns +
                test::be::ready_for_query());
}

void expect_execute_of(test::FakeServer& server, std::string_view name, std::uint32_t oid) {
    auto [tag, body] = server.read_message();
    EXPECT_EQ(tag, 'B');
    // Bind starts with the portal name. Offset 1 assumes an empty portal (a lone NUL), so the
    // statement name follows it.
    EXPECT_EQ(body.substr(1, name.size()), name);
    // One binary value: the OID.
    EXPECT_NE(body.find("\0\x01\0\x01\0\0\0\x04"s + test::be::oid_bytes(oid)), std::string::npos);
    // The Bind must be followed by exactly an Execute and a Sync.
    EXPECT_EQ(test::read_request(server), "ES");
}

// Walks the whole fallback sequence. A missing pg_range (42P01) on the typeinfo prepare leads to
// TYPEINFO_FALLBACK_QUERY. A missing enumsortorder column (42703) on the enum prepare leads to
// TYPEINFO_ENUM_FALLBACK_QUERY.
TEST(TypeLookupFallback, CatalogsWithoutRangesOrEnumSortOrder) {
    ConnectionHarness harness;
    test::FakeServer& server = harness.server();
    auto pending = harness.spawn(get_type(harness.client().inner(), 90001));

    expect_prepare_of(server, TYPEINFO_QUERY);
    server.send(test::be::error_response("42P01", "relation \"pg_catalog.pg_range\" does not exist") +
                test::be::ready_for_query());
    const std::string typeinfo = expect_prepare_of(server, TYPEINFO_FALLBACK_QUERY);
    answer_prepare(server, kTypeInfoColumns);
    expect_execute_of(server, typeinfo, 90001);
    server.send(test::be::bind_complete() + type_row("mood", 'e', 0) + test::be::command_complete("SELECT 1") +
                test::be::ready_for_query());

    // The enum's row brings the separate label query. It is prepared only now, after typeinfo has
    // answered.
    expect_prepare_of(server, TYPEINFO_ENUM_QUERY);
    server.send(test::be::error_response("42703", "column \"enumsortorder\" does not exist") +
                test::be::ready_for_query());
    const std::string labels = expect_prepare_of(server, TYPEINFO_ENUM_FALLBACK_QUERY);
    answer_prepare(server, test::be::row_description_typed({{"enumlabel", 19}}));
    expect_execute_of(server, labels, 90001);
    server.send(test::be::bind_complete() + test::be::data_row({"sad"}) + test::be::data_row({"happy"}) +
                test::be::command_complete("SELECT 2") + test::be::ready_for_query());

    auto found = test::await_future(pending);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found) << cause_chain(found->error());
    EXPECT_EQ(describe(**found), "mood: Enum[sad, happy]");

    const TypeCache& cache = harness.inner().type_cache();
    // The cache keeps the fallback statements under the names their prepares used, not the failed
    // first attempts.
    ASSERT_TRUE(cache.typeinfo() && cache.typeinfo_enum());
    EXPECT_EQ(cache.typeinfo()->name(), typeinfo);
    EXPECT_EQ(cache.typeinfo_enum()->name(), labels);

    // The fallback statement serves the next lookup; without pg_range a
    // range type is only a type.
    auto range = harness.spawn(get_type(harness.client().inner(), 90002));
    // No Parse comes first: the cached fallback statement is executed at once. Typtype 'r' with no
    // range catalog becomes a Simple type.
    expect_execute_of(server, typeinfo, 90002);
    server.send(test::be::bind_complete() + type_row("moodrange", 'r', 0) + test::be::command_complete("SELECT 1") +
                test::be::ready_for_query());
    auto simple = test::await_future(range);
    ASSERT_TRUE(simple);
    ASSERT_TRUE(*simple) << cause_chain(simple->error());
    EXPECT_EQ(describe(**simple), "moodrange: Simple");
}

// On the typeinfo prepare, only 42P01 triggers the fallback. 42501, and even 42703 (which does
// trigger it for the enum query), surface as a Db error and leave no statement cached.
TEST(TypeLookupFallback, OtherFailuresEndTheLookup) {
    struct Case {
        const char* name;
        std::string code;
    };
    const Case cases[] = {
        {"permission denied", "42501"},
        {"an undefined column is not the range table's absence", "42703"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness harness;
        test::FakeServer& server = harness.server();
        auto pending = harness.spawn(get_type(harness.client().inner(), 90001));
        expect_prepare_of(server, TYPEINFO_QUERY);
        server.send(test::be::error_response(c.code, "no") + test::be::ready_for_query());
        auto failed = test::await_future(pending);
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().kind(), ErrorKind::Db);
        EXPECT_EQ(code_of(failed->error()), c.code);
        EXPECT_FALSE(harness.inner().type_cache().typeinfo());
        // Nothing was retried: the next thing on the wire is the next request.
        auto next = harness.spawn(harness.client().batch_execute("SELECT 1"));
        server.expect(test::fe::query("SELECT 1"));
        server.send(test::be::command_complete("SELECT 1") + test::be::ready_for_query());
        auto done = test::await_future(next);
        ASSERT_TRUE(done && *done);
    }
}

// On the enum prepare, only 42703 triggers the fallback. 42P01 ends the lookup without caching the
// type, while the typeinfo statement prepared earlier stays cached.
TEST(TypeLookupFallback, EnumLabelFailureOtherThanMissingSortOrderIsNotRetried) {
    ConnectionHarness harness;
    test::FakeServer& server = harness.server();
    auto pending = harness.spawn(get_type(harness.client().inner(), 90001));
    const std::string typeinfo = expect_prepare_of(server, TYPEINFO_QUERY);
    answer_prepare(server, kTypeInfoColumns);
    expect_execute_of(server, typeinfo, 90001);
    server.send(test::be::bind_complete() + type_row("mood", 'e', 0) + test::be::command_complete("SELECT 1") +
                test::be::ready_for_query());
    expect_prepare_of(server, TYPEINFO_ENUM_QUERY);
    server.send(test::be::error_response("42P01", "no pg_enum") + test::be::ready_for_query());
    auto failed = test::await_future(pending);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(code_of(failed->error()), "42P01");
    EXPECT_FALSE(harness.inner().type_cache().cached_type(90001));
    EXPECT_TRUE(harness.inner().type_cache().typeinfo());
}

}  // namespace
}  // namespace zun::wire
