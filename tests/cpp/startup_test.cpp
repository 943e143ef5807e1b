// The start-up state machine fed scripted server messages: the StartupMessage
// it writes, each authentication method's exchange (SCRAM checked against a
// server side computed here), the channel-binding policy, every refusal, and
// what the information phase keeps for the connection.

#include "wire/auth/base64.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/auth/startup.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace zun::wire {
namespace {

using namespace std::string_literals;
using namespace backend;

// Copies the text into a Bytes for message fields.
Bytes bytes(std::string_view text) { return Bytes::copy_from(text); }

std::string cause_text(const Error& error) {
    const ErrorSource* cause = error.cause();
    return cause ? cause->to_string() : "<none>";
}

// The one message the machine appended: its type byte and body checked
// against the frame's length word.
struct Frame {
    char tag;
    std::string body;
};

// The length word is big-endian in bytes 1 to 4. It counts itself and the body but not the tag
// byte, so exactly one message means length + 1 equals the whole size. For example, 'p' with body
// "secret\0" has length 11 and takes 12 bytes. The output is cleared so that the next check sees
// only what is written after it.
Frame only_frame(BytesMut& out) {
    const std::string_view all = out.view();
    EXPECT_GE(all.size(), 5u);
    // A short buffer yields tag '?' so that later expectations fail instead of reading past its
    // end.
    if (all.size() < 5) return {'?', {}};
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(all[i])); };
    const std::uint32_t length = (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4);
    EXPECT_EQ(length + 1, all.size()) << "exactly one message expected";
    Frame frame{all[0], std::string(all.substr(5))};
    out.clear();
    return frame;
}

std::string error_fields(std::string_view code, std::string_view message) {
    // Builds an ErrorResponse or NoticeResponse body: fields S, V, C and M, each a type byte
    // followed by a NUL-terminated value, and one more NUL ends the list. The s suffix keeps the
    // embedded NULs.
    return "SFATAL\0VFATAL\0C"s + std::string(code) + '\0' + "M" + std::string(message) + '\0' + '\0';
}

// Channel binding defaults to Prefer, so only the cases that pass Require or Disable change the
// policy.
Config config_with(std::optional<std::string> password, ChannelBinding binding = ChannelBinding::Prefer) {
    Config config;
    config.password = std::move(password);
    config.channel_binding = binding;
    return config;
}

// A started machine, its first output (the StartupMessage) discarded.
struct Harness {
    explicit Harness(const Config& config, std::optional<std::vector<std::uint8_t>> binding = std::nullopt,
                     std::string user = "alice")
        : machine(config, std::move(user), std::move(binding)) {
        EXPECT_TRUE(machine.start(out).has_value());
        // The StartupMessage is dropped so that out holds only the replies to fed messages.
        out.clear();
    }

    // Any reply the machine writes for this message lands in out, where only_frame reads it.
    WireResult<Startup::Status> feed(const Message& message) { return machine.on_message(message, out); }

    // Feeds the information phase up to ReadyForQuery.
    void finish() {
        auto status = feed(ReadyForQuery{'I'});
        ASSERT_TRUE(status.has_value()) << status.error().to_string();
        EXPECT_EQ(*status, Startup::Status::Done);
    }

    Startup machine;
    BytesMut out;
};

// A StartupMessage is a length word, protocol 3.0 as 00 03 00 00, NUL-terminated name/value pairs
// in a fixed order, and a final NUL. An unset option is left out, while an empty string is still
// sent.
TEST(StartupMessage, WritesParametersInOrderOnlyWhenSet) {
    struct Case {
        const char* name;
        std::optional<std::string> dbname, options, application_name;
        std::string expected_pairs;
    };
    const Case cases[] = {
        {"minimal", {}, {}, {}, "client_encoding\0UTF8\0user\0alice\0"s},
        {"all", "db", "-c x=1", "app",
         "client_encoding\0UTF8\0user\0alice\0database\0db\0options\0-c x=1\0application_name\0app\0"s},
        {"empty values are still sent", "", {}, "", "client_encoding\0UTF8\0user\0alice\0database\0\0application_name\0\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.dbname = c.dbname;
        config.options = c.options;
        config.application_name = c.application_name;
        Startup machine(config, "alice", std::nullopt);
        BytesMut out;
        ASSERT_TRUE(machine.start(out).has_value());
        // The leading four zero bytes stand where the length goes; the length is checked
        // separately and the rest is compared from byte 4.
        const std::string expected = "\0\0\0\0\0\x03\0\0"s + c.expected_pairs + '\0';
        std::string written(out.view());
        ASSERT_EQ(written.size(), expected.size());
        // Only the low byte of the length is compared, which holds while these messages stay under
        // 256 bytes.
        EXPECT_EQ(static_cast<unsigned char>(written[3]), written.size());
        EXPECT_EQ(written.substr(4), expected.substr(4));
    }
}

TEST(StartupMessage, EmbeddedNulIsAnEncodeError) {
    Config config;
    config.dbname = "d\0b"s;
    Startup machine(config, "alice", std::nullopt);
    BytesMut out;
    auto started = machine.start(out);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_text(started.error()), "string contains embedded null");
    // The refusal leaves out empty: no part of the message is written.
    EXPECT_TRUE(out.empty());
}

TEST(StartupAuth, OkWithoutPasswordReadsInfoUntilReady) {
    // No password is configured: AuthenticationOk goes straight to the information phase and sends
    // nothing.
    Harness h(config_with(std::nullopt));
    ASSERT_TRUE(h.feed(AuthenticationOk{}).has_value());
    EXPECT_TRUE(h.out.empty());
    ASSERT_TRUE(h.feed(BackendKeyData{1, 2}).has_value());
    // A second BackendKeyData replaces the first; the key ends as 42 and -7.
    ASSERT_TRUE(h.feed(BackendKeyData{42, -7}).has_value());
    ASSERT_TRUE(h.feed(ParameterStatus{bytes("TimeZone"), bytes("UTC")}).has_value());
    // A repeated parameter keeps its last value, so TimeZone ends as Europe/Paris.
    ASSERT_TRUE(h.feed(ParameterStatus{bytes("TimeZone"), bytes("Europe/Paris")}).has_value());
    // The notice is neither answered nor refused; it is held back and handed over later as an
    // async message.
    ASSERT_TRUE(h.feed(NoticeResponse{bytes(error_fields("01000", "hello"))}).has_value());
    // Any status ends start-up; a fresh connection is idle whatever it said.
    auto status = h.feed(ReadyForQuery{'T'});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Startup::Status::Done);
    EXPECT_TRUE(h.machine.done());
    EXPECT_EQ(h.machine.process_id(), 42);
    EXPECT_EQ(h.machine.secret_key(), -7);
    const ServerParameters parameters = h.machine.take_parameters();
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters.at("TimeZone"), "Europe/Paris");
    auto held = h.machine.take_held_back();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_NE(held.front().as_async(), nullptr);
    EXPECT_TRUE(std::holds_alternative<NoticeResponse>(held.front().as_async()->message));
    EXPECT_TRUE(h.out.empty());
}

// Without BackendKeyData, both the process id and the secret key stay 0.
TEST(StartupAuth, NoBackendKeyDataLeavesZeros) {
    Harness h(config_with(std::nullopt));
    ASSERT_TRUE(h.feed(AuthenticationOk{}).has_value());
    h.finish();
    EXPECT_EQ(h.machine.process_id(), 0);
    EXPECT_EQ(h.machine.secret_key(), 0);
}

// Cleartext sends the password followed by a NUL. MD5 sends "md5", 32 lowercase hex digits and a
// NUL, 36 bytes in all. find_first_not_of from 3 stopping at 35 proves those 32 digits. Unlike the
// cleartext path (see Refusals), the MD5 path accepts a password containing NUL.
TEST(StartupAuth, PasswordMessages) {
    const std::array<std::uint8_t, 4> salt{0x01, 0x02, 0x03, 0x04};
    struct Case {
        const char* name;
        Message request;
        std::string password;
        // The C-string body of the PasswordMessage; nullopt: an MD5 text
        // (its exact value is checked on its own below).
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"cleartext", AuthenticationCleartextPassword{}, "secret", "secret\0"s},
        {"cleartext empty", AuthenticationCleartextPassword{}, "", "\0"s},
        {"md5", AuthenticationMd5Password{salt}, "secret", std::nullopt},
        {"md5 hashes a NUL", AuthenticationMd5Password{salt}, "se\0cret"s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config_with(c.password));
        auto status = h.feed(c.request);
        ASSERT_TRUE(status.has_value()) << cause_text(status.error());
        const Frame frame = only_frame(h.out);
        EXPECT_EQ(frame.tag, 'p');
        if (!c.sent) {
            ASSERT_EQ(frame.body.size(), 36u);
            EXPECT_TRUE(frame.body.starts_with("md5"));
            EXPECT_EQ(frame.body.find_first_not_of("0123456789abcdef", 3), 35u);
        } else {
            EXPECT_EQ(frame.body, *c.sent);
        }
        // After the password, an AuthenticationOk and a ReadyForQuery must still finish start-up.
        ASSERT_TRUE(h.feed(AuthenticationOk{}).has_value());
        h.finish();
    }
}

TEST(StartupAuth, Md5TextMatchesTheServerScheme) {
    // PostgreSQL stores "md5" + md5(password + user); the answer rehashes
    // that hex with the salt: md5(md5hex + salt).
    Harness h(config_with("pencil"), std::nullopt, "postgres");
    ASSERT_TRUE(h.feed(AuthenticationMd5Password{{0xde, 0xad, 0xbe, 0xef}}).has_value());
    const Frame frame = only_frame(h.out);
    // Lowercase hex of the 16-byte MD5 digest.
    const auto md5_hex = [](std::string_view data) {
        unsigned char digest[16];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        std::string hex;
        for (unsigned char b : digest) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        return hex;
    };
    // The inner hash covers password then user, "pencilpostgres". Its hex is followed by the four
    // raw salt bytes, the whole is hashed again, and the result is prefixed with "md5" and
    // terminated by a NUL.
    const std::string expected = "md5" + md5_hex(md5_hex("pencilpostgres") + "\xde\xad\xbe\xef") + '\0';
    EXPECT_EQ(frame.body, expected);
}

// Every message but the last must be accepted; the last is refused with the given kind and cause.
TEST(StartupAuth, Refusals) {
    struct Case {
        const char* name;
        Config config;
        std::vector<Message> script;  // the last message is the one refused
        ErrorKind kind;
        std::string cause;
    };
    const std::string fields = error_fields("28P01", "password authentication failed for user \"alice\"");
    // A missing password is a Config error only once a method needs one. An ErrorResponse becomes
    // Db with the cause "SEVERITY: message". A message that comes too soon is UnexpectedMessage
    // with no cause. Mechanism names are matched by case, so a lowercase "scram-sha-256" is
    // unknown. Under Require, every path but SCRAM with PLUS fails, including a PLUS offer on a
    // harness with no TLS binding data.
    const Case cases[] = {
        {"cleartext without password", config_with(std::nullopt), {AuthenticationCleartextPassword{}},
         ErrorKind::Config, "password missing"},
        {"md5 without password", config_with(std::nullopt), {AuthenticationMd5Password{{1, 2, 3, 4}}},
         ErrorKind::Config, "password missing"},
        {"sasl without password", config_with(std::nullopt),
         {AuthenticationSasl{bytes("SCRAM-SHA-256\0\0"s)}}, ErrorKind::Config, "password missing"},
        {"cleartext password with NUL", config_with("a\0b"s), {AuthenticationCleartextPassword{}},
         ErrorKind::Encode, "string contains embedded null"},
        {"kerberos", config_with("pw"), {AuthenticationKerberosV5{}}, ErrorKind::Authentication,
         "unsupported authentication method"},
        {"gss", config_with("pw"), {AuthenticationGss{}}, ErrorKind::Authentication,
         "unsupported authentication method"},
        {"scm", config_with("pw"), {AuthenticationScmCredential{}}, ErrorKind::Authentication,
         "unsupported authentication method"},
        {"sspi", config_with("pw"), {AuthenticationSspi{}}, ErrorKind::Authentication,
         "unsupported authentication method"},
        {"error instead of a request", config_with("pw"), {ErrorResponse{bytes(fields)}}, ErrorKind::Db,
         "FATAL: password authentication failed for user \"alice\""},
        {"error after the password", config_with("pw"),
         {AuthenticationCleartextPassword{}, ErrorResponse{bytes(fields)}}, ErrorKind::Db,
         "FATAL: password authentication failed for user \"alice\""},
        {"notice before authentication", config_with("pw"), {NoticeResponse{bytes(error_fields("01000", "n"))}},
         ErrorKind::UnexpectedMessage, "<none>"},
        {"parameter before authentication", config_with("pw"),
         {ParameterStatus{bytes("a"), bytes("b")}}, ErrorKind::UnexpectedMessage, "<none>"},
        {"ready instead of ok after password", config_with("pw"),
         {AuthenticationCleartextPassword{}, ReadyForQuery{'I'}}, ErrorKind::UnexpectedMessage, "<none>"},
        {"second request after password", config_with("pw"),
         {AuthenticationCleartextPassword{}, AuthenticationCleartextPassword{}}, ErrorKind::UnexpectedMessage,
         "<none>"},
        {"only unknown mechanisms", config_with("pw"), {AuthenticationSasl{bytes("SCRAM-SHA-1\0scram-sha-256\0\0"s)}},
         ErrorKind::Authentication, "unsupported SASL mechanism"},
        {"bytes after the mechanism list", config_with("pw"), {AuthenticationSasl{bytes("SCRAM-SHA-256\0\0x"s)}},
         ErrorKind::Parse, "invalid message length: expected to be at end of iterator for sasl"},
        {"unterminated mechanism", config_with("pw"), {AuthenticationSasl{bytes("SCRAM-SHA-256"s)}},
         ErrorKind::Parse, "unexpected EOF"},
        {"require binding, server needs none", config_with(std::nullopt, ChannelBinding::Require),
         {AuthenticationOk{}}, ErrorKind::Authentication, "server did not use channel binding"},
        {"require binding, cleartext", config_with("pw", ChannelBinding::Require),
         {AuthenticationCleartextPassword{}}, ErrorKind::Authentication, "server did not use channel binding"},
        {"require binding, md5", config_with("pw", ChannelBinding::Require),
         {AuthenticationMd5Password{{1, 2, 3, 4}}}, ErrorKind::Authentication,
         "server did not use channel binding"},
        {"require binding, plain connection", config_with("pw", ChannelBinding::Require),
         {AuthenticationSasl{bytes("SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s)}}, ErrorKind::Authentication,
         "server did not use channel binding"},
        {"sasl continue instead of a request", config_with("pw"), {AuthenticationSaslContinue{bytes("r=x")}},
         ErrorKind::UnexpectedMessage, "<none>"},
        {"info: non-UTF-8 parameter", config_with(std::nullopt),
         {AuthenticationOk{}, ParameterStatus{bytes("name"), bytes("\xff")}}, ErrorKind::Parse,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"info: error", config_with(std::nullopt),
         {AuthenticationOk{}, ErrorResponse{bytes(error_fields("53300", "too many connections"))}}, ErrorKind::Db,
         "FATAL: too many connections"},
        {"info: second ok", config_with(std::nullopt), {AuthenticationOk{}, AuthenticationOk{}},
         ErrorKind::UnexpectedMessage, "<none>"},
        {"info: notification", config_with(std::nullopt),
         {AuthenticationOk{}, NotificationResponse{1, bytes("c"), bytes("p")}}, ErrorKind::UnexpectedMessage,
         "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.config);
        for (std::size_t i = 0; i + 1 < c.script.size(); ++i) {
            ASSERT_TRUE(h.feed(c.script[i]).has_value());
            // Replies to accepted messages are cleared so that the refusal alone is checked for
            // output.
            h.out.clear();
        }
        auto refused = h.feed(c.script.back());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().to_string();
        EXPECT_EQ(cause_text(refused.error()), c.cause);
        EXPECT_TRUE(h.out.empty()) << "nothing is sent with a refusal";
        // A failed machine takes nothing more.
        EXPECT_FALSE(h.feed(AuthenticationOk{}).has_value());
        // The failed machine never reports done, even after the AuthenticationOk that follows.
        EXPECT_FALSE(h.machine.done());
    }
}

TEST(StartupAuth, WrongPasswordKeepsTheServerError) {
    Harness h(config_with("wrong"));
    ASSERT_TRUE(h.feed(AuthenticationCleartextPassword{}).has_value());
    auto refused = h.feed(ErrorResponse{bytes(error_fields("28P01", "password authentication failed"))});
    ASSERT_FALSE(refused.has_value());
    // The Db error keeps the server's ErrorResponse, readable through db_error with its SQLSTATE.
    ASSERT_NE(refused.error().db_error(), nullptr);
    EXPECT_EQ(refused.error().db_error()->code().code(), "28P01");
}

// The server side of SCRAM-SHA-256, computed independently of the client,
// so that a proof the client gets wrong is caught here.
class ScramServer {
public:
    // binding_data is what the server expects after the gs2 header in the c= attribute; it is
    // empty when no binding is used.
    ScramServer(std::string password, std::vector<std::uint8_t> binding_data)
        : password_(std::move(password)), binding_data_(std::move(binding_data)) {}

    // Takes the SASLInitialResponse body; returns server-first-message.
    std::string first(const std::string& body) {
        const std::size_t nul = body.find('\0');
        mechanism_ = body.substr(0, nul);
        // The SASLInitialResponse body is the mechanism name and a NUL, then a 4-byte big-endian
        // length, then client-first-message. nul + 5 skips the NUL and the length.
        const std::string client_first = body.substr(nul + 5);
        const std::uint32_t declared = (std::uint32_t(std::uint8_t(body[nul + 1])) << 24) |
                                       (std::uint32_t(std::uint8_t(body[nul + 2])) << 16) |
                                       (std::uint32_t(std::uint8_t(body[nul + 3])) << 8) |
                                       std::uint32_t(std::uint8_t(body[nul + 4]));
        EXPECT_EQ(declared, client_first.size());
        // The gs2 header runs through the first ",,", for example "n,,", "y,," or
        // "p=tls-server-end-point,,". The rest is client-first-bare.
        const std::size_t header_end = client_first.find(",,") + 2;
        gs2_header_ = client_first.substr(0, header_end);
        client_first_bare_ = client_first.substr(header_end);
        // The nonce is taken to the end of the bare message, so r= must be its last attribute.
        const std::string client_nonce = client_first_bare_.substr(client_first_bare_.find("r=") + 2);
        // A valid server nonce starts with the client's and extends it; the client refuses any
        // other (see "foreign nonce").
        nonce_ = client_nonce + "3rfcNHYJY1ZVvWVs7j";
        // The salt and the 4096 iterations advertised here must match those used in final_message.
        server_first_ = "r=" + nonce_ + ",s=" + base64_encode(std::string_view("salt-of-the-test")) + ",i=4096";
        return server_first_;
    }

    // Takes the client-final-message; returns server-final-message, or
    // "e=invalid-proof" when the proof is wrong.
    std::string final_message(const std::string& client_final) {
        std::string cbind = gs2_header_;
        cbind.append(binding_data_.begin(), binding_data_.end());
        // Everything before ",p=" is the final message without its proof. It must carry base64 of
        // the gs2 header plus the binding data, and the combined nonce.
        const std::string without_proof = client_final.substr(0, client_final.find(",p="));
        EXPECT_EQ(without_proof, "c=" + base64_encode(std::string_view(cbind)) + ",r=" + nonce_);
        const auto proof = base64_decode(client_final.substr(client_final.find(",p=") + 3));
        // Both proof and signature are computed over these three messages joined by commas.
        const std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;

        unsigned char salted[32];
        const std::string salt = "salt-of-the-test";
        // The salted password is PBKDF2 with HMAC-SHA-256 over the same salt and iteration count
        // that server_first advertised.
        PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096,
                          EVP_sha256(), 32, salted);
        const auto hmac = [](const unsigned char* key, std::string_view data) {
            std::array<unsigned char, 32> out{};
            unsigned int length = 0;
            HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                 &length);
            return out;
        };
        const auto client_key = hmac(salted, "Client Key");
        std::array<unsigned char, 32> stored_key{};
        SHA256(client_key.data(), client_key.size(), stored_key.data());
        const auto client_signature = hmac(stored_key.data(), auth_message);
        // The proof must decode and hold 32 bytes. XORed with HMAC(SHA256(ClientKey),
        // AuthMessage), it must give ClientKey back.
        bool proof_ok = proof && proof->size() == 32;
        for (std::size_t i = 0; proof_ok && i < 32; ++i) {
            proof_ok = ((*proof)[i] ^ client_signature[i]) == client_key[i];
        }
        if (!proof_ok) return "e=invalid-proof";
        // Only a correct proof earns the server signature, HMAC(HMAC(salted, "Server Key"),
        // AuthMessage), in base64 after v=.
        const auto server_key = hmac(salted, "Server Key");
        const auto signature = hmac(server_key.data(), auth_message);
        return "v=" + base64_encode(std::span<const std::uint8_t>(signature.data(), signature.size()));
    }

    const std::string& mechanism() const { return mechanism_; }
    const std::string& gs2_header() const { return gs2_header_; }

private:
    std::string password_;
    std::vector<std::uint8_t> binding_data_;
    std::string mechanism_, gs2_header_, client_first_bare_, nonce_, server_first_;
};

// PLUS is chosen only when the server offers it, TLS binding data is present and the policy is not
// Disable. "y,," means the client has data but the server offered no PLUS. "n,," means there is no
// data or binding is disabled.
TEST(StartupSasl, MechanismAndBindingFollowOfferAndPolicy) {
    const std::vector<std::uint8_t> data(32, 0xab);
    struct Case {
        const char* name;
        std::string offer;
        bool tls_data;
        ChannelBinding policy;
        std::string mechanism;
        std::string gs2_header;
    };
    const Case cases[] = {
        {"both offered over TLS", "SCRAM-SHA-256\0SCRAM-SHA-256-PLUS\0\0"s, true, ChannelBinding::Prefer,
         "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,"},
        {"require is met by PLUS", "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s, true, ChannelBinding::Require,
         "SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,"},
        {"PLUS only on a plain connection", "SCRAM-SHA-256-PLUS\0\0"s, false, ChannelBinding::Prefer,
         "SCRAM-SHA-256", "n,,"},
        {"plain only over TLS", "SCRAM-SHA-256\0\0"s, true, ChannelBinding::Prefer, "SCRAM-SHA-256", "y,,"},
        {"plain only, plain connection", "SCRAM-SHA-256\0\0"s, false, ChannelBinding::Prefer, "SCRAM-SHA-256",
         "n,,"},
        {"binding disabled drops the data", "SCRAM-SHA-256\0SCRAM-SHA-256-PLUS\0\0"s, true,
         ChannelBinding::Disable, "SCRAM-SHA-256", "n,,"},
        {"unknown names are ignored", "OTHER\0SCRAM-SHA-256\0\0"s, false, ChannelBinding::Prefer, "SCRAM-SHA-256",
         "n,,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config_with("pencil", c.policy),
                  c.tls_data ? std::optional<std::vector<std::uint8_t>>(data) : std::nullopt);
        ASSERT_TRUE(h.feed(AuthenticationSasl{bytes(c.offer)}).has_value());
        Frame initial = only_frame(h.out);
        EXPECT_EQ(initial.tag, 'p');
        // The server expects binding data only when the client sent a p= header; otherwise it
        // expects nothing after the header.
        ScramServer server("pencil", c.gs2_header.starts_with("p=") ? data : std::vector<std::uint8_t>{});
        const std::string server_first = server.first(initial.body);
        EXPECT_EQ(server.mechanism(), c.mechanism);
        EXPECT_EQ(server.gs2_header(), c.gs2_header);

        ASSERT_TRUE(h.feed(AuthenticationSaslContinue{bytes(server_first)}).has_value());
        const Frame response = only_frame(h.out);
        EXPECT_EQ(response.tag, 'p');
        const std::string server_final = server.final_message(response.body);
        // v= means the server accepted the client's proof.
        ASSERT_TRUE(server_final.starts_with("v=")) << server_final;

        auto checked = h.feed(AuthenticationSaslFinal{bytes(server_final)});
        ASSERT_TRUE(checked.has_value()) << cause_text(checked.error());
        // A server signature that checks out sends nothing; AuthenticationOk and ReadyForQuery
        // must still follow.
        EXPECT_TRUE(h.out.empty());
        ASSERT_TRUE(h.feed(AuthenticationOk{}).has_value());
        h.finish();
    }
}

TEST(StartupSasl, ScramRefusals) {
    enum class At { Continue, Final };
    struct Case {
        const char* name;
        // At picks which server message is replaced: server-first (Continue) or server-final
        // (Final). The lambda gets the correct one to alter.
        At at;
        // Builds the server's message from the nonce the client sent and
        // the correct server-first / server-final.
        std::function<Message(const std::string& correct)> message;
        ErrorKind kind;
        std::string cause;
    };
    const Case cases[] = {
        {"foreign nonce", At::Continue,
         [](const std::string&) -> Message {
             // This nonce does not begin with the client's nonce.
             return AuthenticationSaslContinue{bytes("r=someoneelse,s=c2FsdA==,i=4096")};
         },
         ErrorKind::Authentication, "invalid nonce"},
        {"iteration count above the cap", At::Continue,
         [](const std::string& correct) -> Message {
             // Keeps everything before "i=" and swaps in a count the client refuses as too large.
             return AuthenticationSaslContinue{bytes(correct.substr(0, correct.rfind("i=")) + "i=100001")};
         },
         ErrorKind::Authentication, "SCRAM iteration count exceeds the maximum allowed"},
        {"error attribute", At::Final,
         [](const std::string&) -> Message { return AuthenticationSaslFinal{bytes("e=invalid-proof")}; },
         ErrorKind::Authentication, "SCRAM error: invalid-proof"},
        {"wrong server signature", At::Final,
         [](const std::string&) -> Message {
             // A well-formed signature of 32 bytes that cannot match, so the client's own check
             // fails.
             return AuthenticationSaslFinal{bytes("v=" + base64_encode(std::string_view(std::string(32, 'x'))))};
         },
         ErrorKind::Authentication, "SCRAM verification error"},
        {"final instead of continue", At::Continue,
         [](const std::string&) -> Message { return AuthenticationSaslFinal{bytes("v=")}; },
         ErrorKind::UnexpectedMessage, "<none>"},
        {"ok instead of final", At::Final, [](const std::string&) -> Message { return AuthenticationOk{}; },
         ErrorKind::UnexpectedMessage, "<none>"},
        {"error instead of continue", At::Continue,
         [](const std::string&) -> Message {
             return ErrorResponse{bytes(error_fields("28P01", "password authentication failed"))};
         },
         ErrorKind::Db, "FATAL: password authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config_with("pencil"));
        ASSERT_TRUE(h.feed(AuthenticationSasl{bytes("SCRAM-SHA-256\0\0"s)}).has_value());
        ScramServer server("pencil", {});
        const std::string server_first = server.first(only_frame(h.out).body);
        // WireResult needs a value to start from; both branches overwrite it.
        WireResult<Startup::Status> refused = Startup::Status::NeedMessage;
        if (c.at == At::Continue) {
            refused = h.feed(c.message(server_first));
        } else {
            ASSERT_TRUE(h.feed(AuthenticationSaslContinue{bytes(server_first)}).has_value());
            const std::string server_final = server.final_message(only_frame(h.out).body);
            refused = h.feed(c.message(server_final));
        }
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), c.kind);
        EXPECT_EQ(cause_text(refused.error()), c.cause);
        EXPECT_TRUE(h.out.empty());
    }
}

// The client's proof is built from "not-pencil". Only the server's check against "pencil" rejects
// it, and the client is given no failure at this step.
TEST(StartupSasl, WrongPasswordFailsAtTheServer) {
    Harness h(config_with("not-pencil"));
    ASSERT_TRUE(h.feed(AuthenticationSasl{bytes("SCRAM-SHA-256\0\0"s)}).has_value());
    ScramServer server("pencil", {});
    ASSERT_TRUE(h.feed(AuthenticationSaslContinue{bytes(server.first(only_frame(h.out).body))}).has_value());
    EXPECT_EQ(server.final_message(only_frame(h.out).body), "e=invalid-proof");
}

}  // namespace
}  // namespace zun::wire
