#pragma once
// Certificate and key files are PEM: a sequence of labelled base64 sections,
// possibly with text between them. OpenSSL decodes each section; this walks
// them in file order so callers can pick the kinds they want and skip others.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zun::wire {

// Opens `path` for reading (close-on-exec) and reads it to the end. The two
// failures are told apart because their messages differ: an open failure
// names the file, a read failure is a parse failure of its contents.
class FileContents {
public:
    // The operating-system error of open(2).
    static Result<FileContents, IoError> open(const std::string& path);
    // Reads everything; the operating-system error of read(2).
    Result<std::string, IoError> read_all();

    FileContents(FileContents&& other) noexcept;
    FileContents& operator=(FileContents&&) = delete;
    ~FileContents();

private:
    explicit FileContents(int fd) : fd_(fd) {}
    int fd_;
};

// One decoded section. Its body is wiped when the section goes, whatever
// its label: a certificate or CA file may hold a private key too, and the
// caller that skips it must not leave it behind in freed memory.
struct PemSection {
    PemSection() = default;
    PemSection(PemSection&&) noexcept = default;
    PemSection& operator=(PemSection&&) noexcept = default;
    ~PemSection();

    std::string label;               // e.g. "CERTIFICATE", "PRIVATE KEY"
    std::vector<std::uint8_t> der;   // the decoded body
    // The section's headers say its body is encrypted ("Proc-Type:
    // 4,ENCRYPTED", as OpenSSL writes a key with a passphrase in the
    // traditional forms): `der` is then ciphertext.
    bool encrypted = false;
};

// Walks the PEM sections of a text. The text is wiped when the reader goes:
// key files pass through here.
class PemReader {
public:
    explicit PemReader(std::string text);
    PemReader(const PemReader&) = delete;
    PemReader& operator=(const PemReader&) = delete;
    ~PemReader();

    // The next section, nullopt after the last one (text after it that is
    // not a section is ignored), or an InvalidData error for a malformed
    // section (bad base64, missing end line).
    Result<std::optional<PemSection>, IoError> next();

private:
    std::string text_;
    std::size_t offset_ = 0;
};

// Overwrites the bytes before freeing, for key material.
void wipe(std::vector<std::uint8_t>& bytes) noexcept;
void wipe(std::string& bytes) noexcept;

}  // namespace zun::wire
