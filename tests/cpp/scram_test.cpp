// SCRAM-SHA-256 client: RFC 7677's exchange, channel-binding headers, every
// way a server message can be refused, SASLprep, and mechanism selection.

#include "wire/auth/base64.hpp"
#include "wire/auth/sasl_mechanism.hpp"
#include "wire/auth/scram_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun::wire {
namespace {

// RFC 7677 section 3.
constexpr std::string_view kRfcNonce = "rOprNGfwEbeRWgbNEkqO";
// The server nonce begins with the whole of kRfcNonce and adds the server's part. The salt and an
// iteration count of 4096 follow in the order the client parses them.
constexpr std::string_view kRfcServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The nonce and password are pinned, so the proof is deterministic and the whole client-final
// message can be compared as a string.
constexpr std::string_view kRfcClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// This is the verifier that finish must accept after the exchange above. RefusesBadServerFinal
// borrows its "v=" prefix.
constexpr std::string_view kRfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// An exchange as this client runs it against PostgreSQL (no user name);
// expected messages computed independently with Python's hashlib and hmac.
constexpr std::string_view kNonce = "fyko+d2lbbFgONRv9qkxdawL";
// This message extends kNonce with a server part. The channel-binding tests and the password tests
// share it, so their expected proofs differ only by binding or password.
constexpr std::string_view kServerFirst =
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";

// with_nonce skips the random nonce, so every message is reproducible. The trailing "user" fills
// n=, while client() leaves n= empty as PostgreSQL expects.
ScramSha256 rfc_client() {
    return ScramSha256::with_nonce("pencil", ScramBinding::unsupported(), std::string(kRfcNonce),
                                   "user");
}

// Both parameters are defaulted, so a test can vary just the password or just the binding. The
// binding is moved into with_nonce.
ScramSha256 client(std::string_view password = "pencil",
                   ScramBinding binding = ScramBinding::unsupported()) {
    return ScramSha256::with_nonce(password, std::move(binding), std::string(kNonce));
}

// Success and every failure collapse into one string, so each outcome, including a specific error
// text, checks with a single EXPECT_EQ.
std::string message_of(const Result<void, IoError>& result) {
    return result.has_value() ? std::string("<ok>") : result.error().message();
}

// The order is fixed. Before update, message() is the client-first message. After update it is the
// client-final message. finish then checks the server signature.
TEST(ScramSha256, Rfc7677Exchange) {
    ScramSha256 scram = rfc_client();
    EXPECT_EQ(scram.message(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    // ASSERT rather than EXPECT, because the later checks only make sense once the state has
    // advanced.
    ASSERT_EQ(message_of(scram.update(kRfcServerFirst)), "<ok>");
    EXPECT_EQ(scram.message(), kRfcClientFinal);
    EXPECT_EQ(message_of(scram.finish(kRfcServerFinal)), "<ok>");
}

// A user name is escaped with =2C for ',' and =3D for '=', so that it cannot end the n= attribute
// early or open a new one.
TEST(ScramSha256, UserNameIsEscaped) {
    const auto scram = ScramSha256::with_nonce("pencil", ScramBinding::unsupported(),
                                               std::string(kRfcNonce), "a,b=c");
    EXPECT_EQ(scram.message(), "n,,n=a=2Cb=3Dc,r=rOprNGfwEbeRWgbNEkqO");
}

TEST(ScramSha256, ChannelBindingShapesBothMessages) {
    // Deterministic binding bytes, 0 through 31, keep the expected tls-server-end-point messages
    // fixed.
    std::vector<std::uint8_t> data(32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    struct Case {
        const char* name;
        ScramBinding binding;
        std::string_view client_first;
        std::string_view client_final;
        std::string_view server_final;
    };
    // The binding picks the GS2 header that opens client-first. That header, plus any binding
    // data, is sent base64-encoded as c= in client-final. c= enters the signed AuthMessage, so
    // proof and server signature change per case even with the same password and nonces.
    const Case cases[] = {
        {"unsupported", ScramBinding::unsupported(), "n,,n=,r=fyko+d2lbbFgONRv9qkxdawL",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
         "p=9hgDaaRNgghHML8AKTfqgIFwz2JgZ8l17PWfMFKKrpA=",
         "v=RtPBsgQaXSAXXNUyPB2iIsLgh9hdNjdnRei/FBZtl0M="},
        {"unrequested", ScramBinding::unrequested(), "y,,n=,r=fyko+d2lbbFgONRv9qkxdawL",
         "c=eSws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
         "p=wgLg0iPVTpACWjrIlJtVKu4BjsbK4knzdsSn88toerI=",
         "v=DrDPuYqa2Vk1xxB1lVO1Nz9Kb/HSttQkUqrqqVgdja0="},
        {"tls-server-end-point", ScramBinding::tls_server_end_point(data),
         "p=tls-server-end-point,,n=,r=fyko+d2lbbFgONRv9qkxdawL",
         "c=cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
         "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
         "p=Okkk/EO55SnT8EJ4/yRJbwDspvQa0JEhK1b0/+7o4V4=",
         "v=NyZU46w9ypywSwQSNLuz3P1FwjD7GAa0NoMD+TkMdBQ="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh client, because one exchange cannot be run twice.
        ScramSha256 scram = client("pencil", c.binding);
        EXPECT_EQ(scram.message(), c.client_first);
        ASSERT_EQ(message_of(scram.update(kServerFirst)), "<ok>");
        EXPECT_EQ(scram.message(), c.client_final);
        EXPECT_EQ(message_of(scram.finish(c.server_final)), "<ok>");
    }
}

// start draws a random nonce, so only its shape and its difference between two runs can be
// checked.
TEST(ScramSha256, StartUsesFreshPrintableNonce) {
    auto first = ScramSha256::start("pencil", ScramBinding::unsupported());
    auto second = ScramSha256::start("pencil", ScramBinding::unsupported());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    const std::string prefix = "n,,n=,r=";
    const std::string& message = first->message();
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    // Client-first ends with the r= attribute, so everything after the prefix is the nonce.
    const std::string nonce = message.substr(prefix.size());
    // 18 random bytes are 24 base64 symbols, all printable and comma-free.
    EXPECT_EQ(nonce.size(), 24u);
    for (const char c : nonce) {
        // The bounds exclude space, control bytes and DEL. A comma is excluded too, because it
        // would end the r= attribute.
        EXPECT_TRUE(c > 0x20 && c < 0x7F && c != ',') << "byte " << int(c);
    }
    // This is the only check that randomness is used: two equal nonces fail here.
    EXPECT_NE(message, second->message());
}

// The nonce must start with all of ours, add a non-empty server part, and hold only printable
// characters other than space. The salt must be valid base64, so bad length, a space or excess
// padding are refused. The count must be plain decimal digits: no sign, no leading zero, not zero,
// at most 100000. A value too big for 64 bits still reports the maximum rather than a parse error.
TEST(ScramSha256, RefusesMalformedServerFirst) {
    const std::string n(kNonce);
    const std::string ok_tail = ",s=QSXCR+Q6sek8bf92,i=4096";
    struct Case {
        std::string server_first;
        std::string_view error;
    };
    // Attributes are positional. An optional m= comes first and is refused as an extension, then
    // r=, s= and i= in that order. So "R=", s= first, or x=1 before i= each count as missing.
    const Case cases[] = {
        {"", "invalid SCRAM server-first-message: missing nonce"},
        {"m=ext,r=" + n + "srv" + ok_tail, "SCRAM server requires an unsupported extension"},
        {"s=QSXCR+Q6sek8bf92,r=" + n + "srv,i=4096",
         "invalid SCRAM server-first-message: missing nonce"},
        {"R=" + n + "srv" + ok_tail, "invalid SCRAM server-first-message: missing nonce"},
        {"r=" + n + "srv,i=4096", "invalid SCRAM server-first-message: missing salt"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92",
         "invalid SCRAM server-first-message: missing iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,x=1,i=4096",
         "invalid SCRAM server-first-message: missing iteration count"},
        // The nonce must extend ours with the server's part.
        {"r=someone-elses-nonce" + ok_tail, "invalid nonce"},
        {"r=" + n + ok_tail, "invalid nonce"},
        {"r=" + n.substr(0, n.size() - 1) + ok_tail, "invalid nonce"},
        {"r=" + n + "s\x01rv" + ok_tail, "invalid nonce"},
        {"r=" + n + "s rv" + ok_tail, "invalid nonce"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf9,i=4096", "invalid SCRAM salt"},
        {"r=" + n + "srv,s=QSXCR+Q6 sek8bf9,i=4096", "invalid SCRAM salt"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8b===,i=4096", "invalid SCRAM salt"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=0", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=04096", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=abc", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=-1", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=+4096", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=4096x", "invalid SCRAM iteration count"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=100001",
         "SCRAM iteration count exceeds the maximum allowed"},
        {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=184467440737095516160000",
         "SCRAM iteration count exceeds the maximum allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_first);
        ScramSha256 scram = client();
        const auto result = scram.update(c.server_first);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        // Faults in the server's message are InvalidData. Misuse of the call order is
        // InvalidInput, as StepsOutOfOrderAreRefused shows.
        EXPECT_EQ(result.error().category(), IoErrorCategory::InvalidData);
        // A refused exchange cannot be resumed.
        EXPECT_EQ(message_of(scram.update(kServerFirst)), "invalid SCRAM state");
    }
}

// These are the accepted edges: exactly 100000, the minimum count 1 followed by extension
// attributes, and an empty salt.
TEST(ScramSha256, AcceptsBoundaryIterationCountAndExtensions) {
    const std::string n(kNonce);
    for (const std::string& server_first :
         {"r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=100000",
          "r=" + n + "srv,s=QSXCR+Q6sek8bf92,i=1,x=extension,y=more", "r=" + n + "srv,s=,i=1"}) {
        SCOPED_TRACE(server_first);
        ScramSha256 scram = client();
        EXPECT_EQ(message_of(scram.update(server_first)), "<ok>");
    }
}

// wrong_signature is valid base64 of 32 bytes with the wrong value. short_signature keeps the "v="
// prefix and decodes to 31 bytes. Both parse, so they reach the comparison and fail as
// verification errors, not as decode errors.
TEST(ScramSha256, RefusesBadServerFinal) {
    const std::string wrong_signature = "v=" + base64_encode(std::string(32, 'x'));
    const std::string short_signature =
        std::string(kRfcServerFinal).substr(0, 2) + base64_encode(std::string(31, '\0'));
    struct Case {
        std::string server_final;
        std::string_view error;
    };
    // e= reports the server's text as given, even empty, and ignores attributes after it. v= must
    // come first. Undecodable base64 (missing padding, '!') is "invalid SCRAM server signature".
    // An empty v= decodes but does not match.
    const Case cases[] = {
        {"e=invalid-proof", "SCRAM error: invalid-proof"},
        {"e=other-error,x=ext", "SCRAM error: other-error"},
        {"e=", "SCRAM error: "},
        {"", "invalid SCRAM server-final-message: missing verifier"},
        {"x=1,v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
         "invalid SCRAM server-final-message: missing verifier"},
        {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4", "invalid SCRAM server signature"},
        {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5n!TJRsjl95G4=", "invalid SCRAM server signature"},
        {wrong_signature, "SCRAM verification error"},
        {short_signature, "SCRAM verification error"},
        {"v=", "SCRAM verification error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_final);
        ScramSha256 scram = rfc_client();
        ASSERT_EQ(message_of(scram.update(kRfcServerFirst)), "<ok>");
        EXPECT_EQ(message_of(scram.finish(c.server_final)), c.error);
        // After any refused final message, even the correct verifier is turned away, so a failed
        // exchange cannot be completed.
        EXPECT_EQ(message_of(scram.finish(kRfcServerFinal)), "invalid SCRAM state");
    }
}

// Attributes after v= are ignored once the signature matches.
TEST(ScramSha256, ServerFinalMayCarryExtensions) {
    ScramSha256 scram = rfc_client();
    ASSERT_EQ(message_of(scram.update(kRfcServerFirst)), "<ok>");
    EXPECT_EQ(message_of(scram.finish(std::string(kRfcServerFinal) + ",x=ext")), "<ok>");
}

// The three misuses are finish before update, update twice, and finish twice. Each is refused
// without touching the server data.
TEST(ScramSha256, StepsOutOfOrderAreRefused) {
    {
        ScramSha256 scram = rfc_client();
        const auto result = scram.finish(kRfcServerFinal);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "invalid SCRAM state");
        // InvalidInput marks caller misuse, unlike the InvalidData of a bad server message.
        EXPECT_EQ(result.error().category(), IoErrorCategory::InvalidInput);
    }
    {
        ScramSha256 scram = rfc_client();
        ASSERT_EQ(message_of(scram.update(kRfcServerFirst)), "<ok>");
        EXPECT_EQ(message_of(scram.update(kRfcServerFirst)), "invalid SCRAM state");
    }
    {
        ScramSha256 scram = rfc_client();
        ASSERT_EQ(message_of(scram.update(kRfcServerFirst)), "<ok>");
        ASSERT_EQ(message_of(scram.finish(kRfcServerFinal)), "<ok>");
        EXPECT_EQ(message_of(scram.finish(kRfcServerFinal)), "invalid SCRAM state");
    }
}

// prepare_scram_password maps and NFKC-normalizes when SASLprep accepts the password. When it
// finds a prohibited character, a bidi violation, an unassigned code point or invalid UTF-8, it
// returns the input bytes unchanged.
TEST(ScramPassword, SaslPrepOrRawBytes) {
    struct Case {
        const char* name;
        std::string password;
        std::string prepared;
    };
    // The zero-byte case uses the length constructor. The char* constructor would stop at the zero
    // byte and hide whether the function keeps the rest.
    const Case cases[] = {
        {"ascii unchanged", "pencil", "pencil"},
        {"empty", "", ""},
        {"soft hyphen mapped to nothing", "I\xC2\xADX", "IX"},
        {"no-break space mapped to space", "a\xC2\xA0" "b", "a b"},
        {"ideographic space mapped to space", "a\xE3\x80\x80" "b", "a b"},
        {"NFKC: feminine ordinal", "\xC2\xAA", "a"},
        {"NFKC: roman numeral nine", "\xE2\x85\xA8", "IX"},
        {"NFKC composes", "e\xCC\x81", "\xC3\xA9"},
        // Each refused password holds a character SASLprep would map, so
        // that falling back to the raw bytes is visible.
        {"prohibited control character: raw", "\xC2\xAA\x07", "\xC2\xAA\x07"},
        {"prohibited private use: raw", "\xC2\xAA\xEE\x80\x80", "\xC2\xAA\xEE\x80\x80"},
        {"bidi violation: raw", "\xD8\xA7\xC2\xAA", "\xD8\xA7\xC2\xAA"},
        {"unassigned code point: raw", "\xC2\xAA\xC8\xA1", "\xC2\xAA\xC8\xA1"},
        {"invalid UTF-8: raw", "\xC2\xAA\xFF", "\xC2\xAA\xFF"},
        {"zero byte: raw, not cut short", std::string("a\0\xC2\xAA", 4),
         std::string("a\0\xC2\xAA", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prepare_scram_password(c.password), c.prepared);
    }
}

TEST(ScramPassword, ExchangeHashesThePreparedPassword) {
    // The server prepares the stored password the same way, so a password
    // that only differs by a mapped-away character must prove the same.
    const std::string expected_final =
        "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
        "p=9hgDaaRNgghHML8AKTfqgIFwz2JgZ8l17PWfMFKKrpA=";
    // The soft hyphen is mapped to nothing, so this password prepares to "pencil" and must yield
    // the same proof.
    for (const std::string_view password : {"pencil", "pen\xC2\xAD" "cil"}) {
        SCOPED_TRACE(password);
        ScramSha256 scram = client(password);
        ASSERT_EQ(message_of(scram.update(kServerFirst)), "<ok>");
        EXPECT_EQ(scram.message(), expected_final);
    }
    // Raw bytes, zero byte included, reach PBKDF2 whole.
    ScramSha256 raw = client(std::string("\xFF\0raw", 5));
    ASSERT_EQ(message_of(raw.update(kServerFirst)), "<ok>");
    EXPECT_EQ(raw.message(),
              "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
              "p=Io+zcB83taSJC1rGxYJp7CwwL2b/21JXppi6wKFnjJY=");
    EXPECT_EQ(message_of(raw.finish("v=CKXRfznN9vz4AXRdZ0pZskPp5AcTtOz/YcrgAKRMsKA=")), "<ok>");
}

// add sets a flag only on an exact, case-sensitive match. Lowercase names, trailing whitespace and
// other SCRAM variants leave both flags false.
TEST(SaslMechanism, OfferNotesOnlyExactNames) {
    struct Case {
        std::vector<std::string_view> names;
        bool plain;
        bool plus;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"SCRAM-SHA-256"}, true, false},
        {{"SCRAM-SHA-256-PLUS"}, false, true},
        {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}, true, true},
        {{"scram-sha-256", "SCRAM-SHA-256 ", "SCRAM-SHA-1", "SCRAM-SHA-256-PLUS\n"}, false, false},
    };
    for (const Case& c : cases) {
        // A default-constructed offer has both flags false, as the empty case shows.
        SaslOffer offer;
        for (const auto name : c.names) offer.add(name);
        EXPECT_EQ(offer.scram_sha_256, c.plain);
        EXPECT_EQ(offer.scram_sha_256_plus, c.plus);
    }
}

// PLUS is chosen only when it is offered and binding data exists, and then the header is
// p=tls-server-end-point. If data exists but only plain SCRAM is offered, the header is y. Without
// data it is n. binding_skipped is true in every row that picks SCRAM-SHA-256. With neither
// mechanism offered, the result is an Authentication error.
TEST(SaslMechanism, ChoiceFollowsOfferAndBindingData) {
    const std::vector<std::uint8_t> data = {1, 2, 3};
    struct Case {
        bool plus, plain, has_data;
        std::string_view mechanism;  // empty: refused
        std::string_view gs2_header;
        bool skipped;
    };
    const Case cases[] = {
        {true, true, true, "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", false},
        {true, false, true, "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", false},
        {true, true, false, "SCRAM-SHA-256", "n,,", true},
        {true, false, false, "SCRAM-SHA-256", "n,,", true},
        {false, true, true, "SCRAM-SHA-256", "y,,", true},
        {false, true, false, "SCRAM-SHA-256", "n,,", true},
        {false, false, true, "", "", false},
        {false, false, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "plus=" << c.plus << " plain=" << c.plain
                                        << " data=" << c.has_data);
        SaslOffer offer;
        offer.scram_sha_256_plus = c.plus;
        offer.scram_sha_256 = c.plain;
        auto choice = choose_sasl_mechanism(
            offer, c.has_data ? std::optional<std::vector<std::uint8_t>>(data) : std::nullopt);
        if (c.mechanism.empty()) {
            ASSERT_FALSE(choice.has_value());
            EXPECT_EQ(choice.error().kind(), ErrorKind::Authentication);
            ASSERT_NE(choice.error().cause(), nullptr);
            EXPECT_EQ(choice.error().cause()->to_string(), "unsupported SASL mechanism");
            continue;
        }
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(choice->mechanism, c.mechanism);
        EXPECT_EQ(choice->binding.gs2_header(), c.gs2_header);
        EXPECT_EQ(choice->binding_skipped, c.skipped);
        const bool binds = choice->binding.kind() == ScramBinding::Kind::TlsServerEndPoint;
        // Binding bytes are carried only by a TlsServerEndPoint binding. The y and n bindings
        // report empty data.
        EXPECT_EQ(choice->binding.data(), binds ? data : std::vector<std::uint8_t>{});
    }
}

}  // namespace
}  // namespace zun::wire
