/*
 * Tests the PgType descriptors: built-in types looked up by OID, custom types built with
 * PgType::create, and equality. A built-in lookup goes through a static table whose OIDs must be
 * sorted, with each slot's record carrying the same OID. Array, range, multirange and domain kinds
 * link to another full PgType through element(), subtype() or base(), so chains can be followed
 * several levels deep. linked_oid reduces those three pointers to one number, so table rows and
 * the whole-table check can compare links as plain OIDs. Copies of a custom descriptor share one
 * record, so their views stay valid after the original is gone.
 */
#include "wire/types/pg_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using Tag = PgTypeKind::Tag;

// The OID of the type a kind links to, or 0 when it links to none.
std::uint32_t linked_oid(const PgTypeKind& kind) {
    // The first non-null pointer wins, in the order element, subtype, base. A kind with more than
    // one set would report only the first.
    for (const PgType* linked : {kind.element(), kind.subtype(), kind.base()}) {
        if (linked) return linked->oid();
    }
    // 0 can mean "no link" because from_oid(0) finds no type, as OidsOutsideTheCatalogueAreNone
    // requires.
    return 0;
}

// Each row gives an OID, the name and tag it must resolve to, and the OID its kind links to (0 for
// none). Labels and fields must be empty for every built-in, since only enum and composite kinds
// carry them.
TEST(PgTypeBuiltin, LooksUpEachKindByOid) {
    const struct {
        std::uint32_t oid;
        std::string_view name;
        Tag tag;
        std::uint32_t linked;
    } cases[] = {
        {16, "bool", Tag::Simple, 0},
        {25, "text", Tag::Simple, 0},
        {1700, "numeric", Tag::Simple, 0},
        {3802, "jsonb", Tag::Simple, 0},
        // Subscriptable, but not arrays on the wire.
        {19, "name", Tag::Simple, 0},
        {600, "point", Tag::Simple, 0},
        {603, "box", Tag::Simple, 0},
        // The vector types are arrays of their element.
        {22, "int2vector", Tag::Array, 21},
        {30, "oidvector", Tag::Array, 26},
        {1007, "_int4", Tag::Array, 23},
        {1009, "_text", Tag::Array, 25},
        {1263, "_cstring", Tag::Array, 2275},
        {271, "_xid8", Tag::Array, 5069},  // element listed after the array
        {6150, "_int4multirange", Tag::Array, 4451},
        {3904, "int4range", Tag::Range, 23},
        {3910, "tstzrange", Tag::Range, 1184},
        {3912, "daterange", Tag::Range, 1082},
        {4451, "int4multirange", Tag::Multirange, 23},
        {4532, "nummultirange", Tag::Multirange, 1700},
        {4536, "int8multirange", Tag::Multirange, 20},
        {705, "unknown", Tag::Pseudo, 0},
        {2249, "record", Tag::Pseudo, 0},
        {2287, "_record", Tag::Pseudo, 0},
        {2278, "void", Tag::Pseudo, 0},
        {4537, "anymultirange", Tag::Pseudo, 0},
    };
    for (const auto& c : cases) {
        // Tags every failure with the row's type name, because all rows share one loop body.
        SCOPED_TRACE(c.name);
        const std::optional<PgType> type = PgType::from_oid(c.oid);
        // ASSERT returns from the whole test body, so a missing OID stops the remaining rows too.
        // The trace names the row that failed.
        ASSERT_TRUE(type.has_value());
        EXPECT_EQ(type->oid(), c.oid);
        EXPECT_EQ(type->name(), c.name);
        EXPECT_EQ(type->schema(), "pg_catalog");
        EXPECT_TRUE(type->is_builtin());
        EXPECT_EQ(type->kind().tag(), c.tag);
        // For example, 1007 must link to 23 and 3904 must link to 23 as its subtype, while the
        // simple and pseudo rows must link to nothing.
        EXPECT_EQ(linked_oid(type->kind()), c.linked);
        EXPECT_TRUE(type->kind().labels().empty());
        EXPECT_TRUE(type->kind().fields().empty());
    }
}

// Links are whole descriptors, not bare OIDs: the linked type has its own name, builtin flag and
// kind, so a link can be followed again.
TEST(PgTypeBuiltin, LinkedTypesAreFullBuiltinDescriptors) {
    const PgType array = *PgType::from_oid(1009);
    const PgType* element = array.kind().element();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->name(), "text");
    EXPECT_TRUE(element->is_builtin());

    // Two levels: an array of multiranges reaches the ranges' subtype.
    const PgType multiranges = *PgType::from_oid(6157);
    // The test expects the element of 6157 to be a kind whose subtype is int8, which takes two
    // pointer hops from the array.
    const PgType* multirange = multiranges.kind().element();
    ASSERT_NE(multirange, nullptr);
    ASSERT_NE(multirange->kind().subtype(), nullptr);
    // ASSERT on the subtype pointer first, so the dereference here never touches a null.
    EXPECT_EQ(multirange->kind().subtype()->name(), "int8");
}

TEST(PgTypeBuiltin, OidsOutsideTheCatalogueAreNone) {
    // Covers 0, OIDs inside gaps of the table, one just past an entry, and the largest uint32
    // value. Each must give nullopt rather than a nearby entry.
    for (std::uint32_t oid : {0u, 1u, 15u, 31u, 6154u, 6158u, 16384u, 4294967295u}) {
        EXPECT_FALSE(PgType::from_oid(oid).has_value()) << oid;
    }
}

TEST(PgTypeBuiltin, TableIsSortedAndSelfConsistent) {
    using detail::BuiltinPgTypes;
    // The table's length is pinned. Adding or removing a built-in type means changing this count.
    ASSERT_EQ(std::size(BuiltinPgTypes::oids), 185u);
    // Walks the table by index and checks each invariant at every slot, so a single bad entry is
    // reported by its OID.
    for (std::size_t i = 0; i < BuiltinPgTypes::count; ++i) {
        const std::uint32_t oid = BuiltinPgTypes::oids[i];
        SCOPED_TRACE(oid);
        if (i > 0) {
            // Strict less-than rejects duplicates as well as entries out of order.
            EXPECT_LT(BuiltinPgTypes::oids[i - 1], oid);
        }
        // slots runs in parallel with oids: index i in both must describe the same type.
        EXPECT_EQ(BuiltinPgTypes::slots[i].record.oid, oid);
        const std::optional<PgType> type = PgType::from_oid(oid);
        ASSERT_TRUE(type.has_value());
        EXPECT_EQ(type->oid(), oid);
        EXPECT_FALSE(type->name().empty());
        const std::uint32_t linked = linked_oid(type->kind());
        const bool links = type->kind().tag() == Tag::Array || type->kind().tag() == Tag::Range ||
                           type->kind().tag() == Tag::Multirange;
        // Only array, range and multirange built-ins link to another type. A simple or pseudo
        // entry with a link, or a linking tag with none, fails here.
        EXPECT_EQ(linked != 0, links);
        if (linked != 0) {
            // The table is closed under links: every linked OID must itself resolve. Otherwise a
            // link would point outside the catalogue.
            EXPECT_TRUE(PgType::from_oid(linked).has_value());
        }
    }
}

TEST(PgTypeCustom, CarriesWhatTheLookupGave) {
    // The argument order is name, OID, kind, schema. A created type reports is_builtin false even
    // though its kind is built the same way.
    const PgType mood = PgType::create("mood", 16390, PgTypeKind::enumeration({"sad", "ok", "happy"}), "public");
    EXPECT_EQ(mood.oid(), 16390u);
    EXPECT_EQ(mood.name(), "mood");
    EXPECT_EQ(mood.schema(), "public");
    EXPECT_FALSE(mood.is_builtin());
    ASSERT_EQ(mood.kind().tag(), Tag::Enum);
    // Copies the labels into a vector so the comparison also checks their order.
    const std::vector<std::string> labels(mood.kind().labels().begin(), mood.kind().labels().end());
    EXPECT_EQ(labels, (std::vector<std::string>{"sad", "ok", "happy"}));
    EXPECT_EQ(mood.kind().element(), nullptr);
    EXPECT_EQ(mood.kind().base(), nullptr);

    const PgType moods = PgType::create("_mood", 16389, PgTypeKind::array(mood), "public");
    ASSERT_NE(moods.kind().element(), nullptr);
    // The array's element is the whole enum descriptor, so its three labels are reachable through
    // the array.
    EXPECT_EQ(moods.kind().element()->kind().labels().size(), 3u);

    // Domain over domain over a built-in type.
    const PgType inner = PgType::create("positive", 16400, PgTypeKind::domain(*PgType::from_oid(23)), "app");
    // The outer domain's base is inner, whose own base is the built-in int4. So base() can be
    // followed through custom types down to a built-in.
    const PgType outer = PgType::create("small_positive", 16401, PgTypeKind::domain(inner), "app");
    ASSERT_NE(outer.kind().base(), nullptr);
    ASSERT_NE(outer.kind().base()->kind().base(), nullptr);
    EXPECT_EQ(outer.kind().base()->kind().base()->name(), "int4");
    EXPECT_TRUE(outer.kind().base()->kind().base()->is_builtin());

    const PgType pair = PgType::create(
        "pair", 16410,
        PgTypeKind::composite({{"key", *PgType::from_oid(25)}, {"feeling", mood}}), "public");
    ASSERT_EQ(pair.kind().fields().size(), 2u);
    EXPECT_EQ(pair.kind().fields()[0].name, "key");
    EXPECT_EQ(pair.kind().fields()[1].type.name(), "mood");

    // An enum with no labels is still tagged Enum rather than falling back to another kind.
    const PgType empty = PgType::create("nothing", 16420, PgTypeKind::enumeration({}), "public");
    EXPECT_EQ(empty.kind().tag(), Tag::Enum);
    EXPECT_TRUE(empty.kind().labels().empty());
}

TEST(PgTypeCustom, CopiesShareOneRecordThatOutlivesTheOriginal) {
    // One name short enough for the string's inline buffer, one longer: the
    // descriptor's views must survive the descriptor moving either way.
    for (std::string name : {std::string("abc"), std::string(40, 'x')}) {
        std::vector<PgType> copies;
        {
            const PgType original = PgType::create(name, 16500, PgTypeKind::simple(), "ext");
            // Each copy shares the original's record; the vector grows and moves its elements
            // while this happens.
            for (int i = 0; i < 20; ++i) copies.push_back(original);  // reallocates several times
            // Equal data pointers show the name's storage is shared, not copied per descriptor, so
            // a move of the descriptor cannot leave the view dangling.
            EXPECT_EQ(copies.front().name().data(), original.name().data());
            EXPECT_EQ(&copies.back().kind(), &original.kind());
        }
        // The original is destroyed by now, and the copies still read the shared name, schema and
        // kind.
        EXPECT_EQ(copies.front().name(), name);
        EXPECT_EQ(copies.back().schema(), "ext");
        EXPECT_EQ(copies.back().kind().tag(), Tag::Simple);
    }
}

TEST(PgTypeEquality, ComparesByOid) {
    // The OID alone decides: a descriptor of another name and schema for OID 25 is text.
    EXPECT_EQ(*PgType::from_oid(25), PgType::create("other_name", 25, PgTypeKind::simple(), "elsewhere"));
    EXPECT_NE(*PgType::from_oid(25), *PgType::from_oid(1043));
    const PgType a = PgType::create("mood", 16390, PgTypeKind::enumeration({"a"}), "public");
    const PgType b = PgType::create("mood", 16390, PgTypeKind::enumeration({"a"}), "public");
    // Differs from a only in its OID, which alone makes it unequal.
    const PgType c = PgType::create("mood", 16391, PgTypeKind::enumeration({"a"}), "public");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace zun::wire
