#pragma once
// A scripted stand-in for a PostgreSQL server, for what a real server will
// not do (malformed or hostile bytes) and for exact control over what is
// sent when. The test thread plays the server with blocking calls on one end
// of a socket pair (or of an accepted loopback connection); the code under
// test gets the other end. Every blocking call gives up after a watchdog
// timeout and fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zun::test {

inline constexpr std::chrono::seconds kWatchdog{20};

// Bytes made readable in failure messages.
inline std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out += c;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

inline void put_i32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    out += static_cast<char>(u >> 24);
    out += static_cast<char>(u >> 16);
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u);
}

inline void put_i16(std::string& out, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u);
}

inline void put_cstr(std::string& out, std::string_view text) {
    out += text;
    out += '\0';
}

// One protocol message: the type byte, the length (itself and the body), the body.
inline std::string message(char tag, std::string_view body) {
    std::string out(1, tag);
    put_i32(out, static_cast<std::int32_t>(body.size() + 4));
    out += body;
    return out;
}

// What a server sends.
namespace be {

inline std::string ready_for_query(char status = 'I') { return message('Z', std::string(1, status)); }
inline std::string parse_complete() { return message('1', {}); }
inline std::string bind_complete() { return message('2', {}); }
inline std::string close_complete() { return message('3', {}); }
inline std::string empty_query_response() { return message('I', {}); }
inline std::string command_complete(std::string_view tag) {
    std::string body;
    put_cstr(body, tag);
    return message('C', body);
}
// Text columns of type text (OID 25).
inline std::string row_description(std::initializer_list<std::string_view> names) {
    std::string body;
    put_i16(body, static_cast<std::int16_t>(names.size()));
    for (const auto name : names) {
        put_cstr(body, name);
        put_i32(body, 0);   // table OID
        put_i16(body, 0);   // column number
        put_i32(body, 25);  // type OID
        put_i16(body, -1);  // type size
        put_i32(body, -1);  // type modifier
        put_i16(body, 0);   // format
    }
    return message('T', body);
}
inline std::string data_row(std::initializer_list<std::optional<std::string_view>> fields) {
    std::string body;
    put_i16(body, static_cast<std::int16_t>(fields.size()));
    for (const auto& field : fields) {
        if (!field) {
            put_i32(body, -1);
            continue;
        }
        put_i32(body, static_cast<std::int32_t>(field->size()));
        body += *field;
    }
    return message('D', body);
}
// The fields of an ErrorResponse or NoticeResponse.
inline std::string error_fields(std::string_view severity, std::string_view code, std::string_view text) {
    std::string body;
    body += 'S';
    put_cstr(body, severity);
    body += 'V';
    put_cstr(body, severity);
    body += 'C';
    put_cstr(body, code);
    body += 'M';
    put_cstr(body, text);
    body += '\0';
    return body;
}
inline std::string error_response(std::string_view code, std::string_view text) {
    return message('E', error_fields("ERROR", code, text));
}
inline std::string notice_response(std::string_view text) {
    return message('N', error_fields("NOTICE", "00000", text));
}
inline std::string parameter_status(std::string_view name, std::string_view value) {
    std::string body;
    put_cstr(body, name);
    put_cstr(body, value);
    return message('S', body);
}
inline std::string notification(std::int32_t pid, std::string_view channel, std::string_view payload) {
    std::string body;
    put_i32(body, pid);
    put_cstr(body, channel);
    put_cstr(body, payload);
    return message('A', body);
}
// Text format, `columns` columns.
inline std::string copy_response(char tag, std::int16_t columns) {
    std::string body(1, '\0');
    put_i16(body, columns);
    for (std::int16_t i = 0; i < columns; ++i) put_i16(body, 0);
    return message(tag, body);
}
inline std::string copy_in_response(std::int16_t columns = 1) { return copy_response('G', columns); }
inline std::string copy_out_response(std::int16_t columns = 1) { return copy_response('H', columns); }
inline std::string copy_both_response(std::int16_t columns = 1) { return copy_response('W', columns); }

}  // namespace be

// What a client sends.
namespace fe {

inline std::string query(std::string_view sql) {
    std::string body;
    put_cstr(body, sql);
    return message('Q', body);
}
inline std::string sync() { return message('S', {}); }
inline std::string terminate() { return message('X', {}); }
inline std::string copy_data(std::string_view payload) { return message('d', payload); }
inline std::string copy_done() { return message('c', {}); }
inline std::string copy_fail(std::string_view reason) {
    std::string body;
    put_cstr(body, reason);
    return message('f', body);
}
inline std::string close_statement(std::string_view name) {
    std::string body(1, 'S');
    put_cstr(body, name);
    return message('C', body);
}

}  // namespace fe

// The server's end of one connection. Not thread-safe: one test thread
// plays the server.
class FakeServer {
public:
    explicit FakeServer(int fd) noexcept : fd_(fd) {}
    FakeServer(FakeServer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FakeServer& operator=(FakeServer&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() { close(); }

    // A connected Unix-domain stream pair: the server's end, and the client's
    // descriptor for the code under test to adopt.
    static std::pair<FakeServer, int> socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return {FakeServer(-1), -1};
        }
        return {FakeServer(fds[0]), fds[1]};
    }

    bool is_open() const noexcept { return fd_ >= 0; }

    // Exactly `n` bytes from the client; fewer when the client ended the
    // stream or the watchdog ran out (the test has then failed).
    std::string read_exact(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            if (!wait_readable("reading " + std::to_string(n) + " bytes")) break;
            char chunk[4096];
            const std::size_t want = std::min(sizeof chunk, n - out.size());
            const ssize_t got = ::recv(fd_, chunk, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ADD_FAILURE() << "the client ended the stream after " << out.size() << " of " << n
                              << " bytes: " << printable(out);
                break;
            }
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }

    // One typed frontend message: its type byte and body.
    std::pair<char, std::string> read_message() {
        const std::string header = read_exact(5);
        if (header.size() < 5) return {'\0', {}};
        const auto* p = reinterpret_cast<const unsigned char*>(header.data() + 1);
        const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                  (std::uint32_t{p[2]} << 8) | p[3];
        if (len < 4) {
            ADD_FAILURE() << "frontend message with length " << len;
            return {header[0], {}};
        }
        return {header[0], read_exact(len - 4)};
    }

    // Reads as many bytes as `bytes` holds and expects them to be equal.
    void expect(std::string_view bytes) {
        const std::string got = read_exact(bytes.size());
        EXPECT_EQ(printable(got), printable(bytes));
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "send: " << std::strerror(errno);
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // True once the client has ended its sending direction with nothing left
    // to read; a byte arriving first fails the test.
    bool expect_eof() {
        if (!wait_readable("the end of the stream")) return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n > 0) {
            ADD_FAILURE() << "expected the end of the stream, got byte " << printable(std::string_view(&c, 1));
            return false;
        }
        return true;
    }

    // True when nothing arrives for `span`: no byte, and no end of the
    // stream either (the client keeps its side open).
    bool quiet_for(std::chrono::milliseconds span) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(span.count()));
            if (r < 0 && errno == EINTR) continue;
            return r == 0;
        }
    }

    // Ends the server's sending direction; the client reads the end of the
    // stream but may still write.
    void shutdown_write() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    bool wait_readable(const std::string& what) {
        if (fd_ < 0) {
            ADD_FAILURE() << "fake server closed while waiting for " << what;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWatchdog).count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ADD_FAILURE() << "watchdog: nothing arrived while waiting for " << what;
                return false;
            }
            return true;
        }
    }

    int fd_;
};

// A listening loopback TCP socket that accepts connections as FakeServers,
// for code that connects by address.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::uint16_t port() const noexcept { return port_; }

    // The next connection; a closed FakeServer when none came in time.
    FakeServer accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWatchdog).count())) <= 0) {
            ADD_FAILURE() << "watchdog: no connection arrived";
            return FakeServer(-1);
        }
        return FakeServer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Whether a connection is waiting to be accepted, right now.
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zun::test
