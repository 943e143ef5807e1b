#pragma once
// Byte buffers that hand data on without copying. A BytesMut is a growable
// buffer with one writer; splitting a prefix off it yields a Bytes, an
// immutable view that shares the same heap storage. The storage is freed when
// the last view or buffer referring to it goes, whichever thread that is on,
// so a batch read from a socket can be split off the read buffer and decoded
// later by the operation that receives it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zun {

namespace detail {

// One heap block: this header followed by `capacity` bytes of data.
struct BytesStorage {
    std::atomic<std::size_t> refs;
    std::size_t capacity;

    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }

    // A block with one reference.
    static BytesStorage* allocate(std::size_t capacity);
    void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        // The last owner must see every write other owners made before letting go.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    // True when the caller's reference is the only one. The acquire load
    // orders every read made through a reference dropped meanwhile before any
    // write the caller then makes to the block.
    bool unique() const noexcept { return refs.load(std::memory_order_acquire) == 1; }

private:
    // Frees the block once the last reference is gone.
    void destroy() noexcept;
};

}  // namespace detail

// An immutable, cheaply copied view of bytes in shared storage.
class Bytes {
public:
    // Copies, moves and destruction run for every message and row handed
    // on, so they are inline.
    Bytes() noexcept = default;
    Bytes(const Bytes& other) noexcept : storage_(other.storage_), ptr_(other.ptr_), len_(other.len_) {
        if (storage_) storage_->retain();
    }
    Bytes(Bytes&& other) noexcept : storage_(other.storage_), ptr_(other.ptr_), len_(other.len_) {
        other.storage_ = nullptr;
        other.ptr_ = nullptr;
        other.len_ = 0;
    }
    Bytes& operator=(const Bytes& other) noexcept {
        if (this != &other) {
            if (other.storage_) other.storage_->retain();
            if (storage_) storage_->release();
            storage_ = other.storage_;
            ptr_ = other.ptr_;
            len_ = other.len_;
        }
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            if (storage_) storage_->release();
            storage_ = other.storage_;
            ptr_ = other.ptr_;
            len_ = other.len_;
            other.storage_ = nullptr;
            other.ptr_ = nullptr;
            other.len_ = 0;
        }
        return *this;
    }
    ~Bytes() {
        if (storage_) storage_->release();
    }

    // A view of fresh storage holding a copy of `bytes`.
    static Bytes copy_from(std::string_view bytes);

    const char* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::string_view view() const noexcept { return {ptr_, len_}; }
    const char* begin() const noexcept { return ptr_; }
    const char* end() const noexcept { return ptr_ + len_; }
    char operator[](std::size_t i) const noexcept { return ptr_[i]; }

    // The bytes [from, to) as a view on the same storage; requires
    // from <= to <= size().
    Bytes slice(std::size_t from, std::size_t to) const noexcept {
        if (storage_) storage_->retain();
        return Bytes(storage_, ptr_ + from, to - from);
    }
    // The bytes of `part`, which must lie within this view, as a view on the
    // same storage.
    Bytes slice_ref(std::string_view part) const noexcept;
    // Drops the first n bytes (n <= size()).
    void advance(std::size_t n) noexcept {
        ptr_ += n;
        len_ -= n;
    }
    // Removes the first n bytes (n <= size()) and returns them as their own view.
    Bytes split_to(std::size_t n) noexcept;

    // Whether both views keep the same storage alive (two empty views do).
    bool shares_storage(const Bytes& other) const noexcept { return storage_ == other.storage_; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

private:
    friend class BytesMut;
    Bytes(detail::BytesStorage* storage, const char* ptr, std::size_t len) noexcept
        : storage_(storage), ptr_(ptr), len_(len) {}

    detail::BytesStorage* storage_ = nullptr;  // null only for empty views
    const char* ptr_ = nullptr;
    std::size_t len_ = 0;
};

// A growable buffer with one writer. Its bytes lie in [data(), data()+size());
// the room up to capacity() behind them belongs to this buffer alone, even
// while views split off earlier share the storage in front of them.
class BytesMut {
public:
    BytesMut() noexcept = default;
    explicit BytesMut(std::size_t capacity);
    BytesMut(BytesMut&& other) noexcept;
    BytesMut& operator=(BytesMut&& other) noexcept;
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;
    ~BytesMut();

    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    // Bytes this buffer can hold without new storage: its part of the
    // storage, from its first byte to the end.
    std::size_t capacity() const noexcept { return storage_ ? storage_->capacity - offset_ : 0; }
    // The size of the whole storage, the part given to views included.
    std::size_t storage_capacity() const noexcept { return storage_ ? storage_->capacity : 0; }
    char* data() noexcept { return storage_ ? storage_->data() + offset_ : nullptr; }
    const char* data() const noexcept { return storage_ ? storage_->data() + offset_ : nullptr; }
    std::string_view view() const noexcept { return {data(), len_}; }

    // Makes room for at least `additional` more bytes. Storage held by this
    // buffer alone is reused, its bytes moved to the front when that frees
    // enough room; storage shared with views is left to them and the bytes
    // move to fresh storage.
    void reserve(std::size_t additional) {
        if (capacity() - len_ < additional) grow(additional);
    }

    // The room behind the bytes, for reading into directly: write up to
    // spare_capacity() bytes at spare_data(), then commit() how many.
    char* spare_data() noexcept { return data() + len_; }
    std::size_t spare_capacity() const noexcept { return capacity() - len_; }
    void commit(std::size_t n) noexcept { len_ += n; }

    void put_u8(std::uint8_t v) { put_bytes({reinterpret_cast<const char*>(&v), 1}); }
    void put_u16(std::uint16_t v);
    void put_i16(std::int16_t v) { put_u16(static_cast<std::uint16_t>(v)); }
    void put_u32(std::uint32_t v);
    void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
    void put_bytes(std::string_view bytes);
    // The bytes followed by one NUL; checking that `text` holds no NUL of
    // its own is the caller's business.
    void put_cstr(std::string_view text);

    // Overwrite bytes already written (placeholders for lengths and counts).
    void set_u16_at(std::size_t pos, std::uint16_t v) noexcept;
    void set_i16_at(std::size_t pos, std::int16_t v) noexcept { set_u16_at(pos, static_cast<std::uint16_t>(v)); }
    void set_u32_at(std::size_t pos, std::uint32_t v) noexcept;
    void set_i32_at(std::size_t pos, std::int32_t v) noexcept { set_u32_at(pos, static_cast<std::uint32_t>(v)); }

    // Keeps the first `len` bytes (no effect when len >= size()).
    void truncate(std::size_t len) noexcept {
        if (len < len_) len_ = len;
    }
    void clear() noexcept { len_ = 0; }
    // Drops the first n bytes (n <= size()).
    void advance(std::size_t n) noexcept {
        offset_ += n;
        len_ -= n;
    }

    // Removes the first n bytes (n <= size()) and returns them as a view on
    // the same storage.
    Bytes split_to(std::size_t n);
    // Removes all bytes and returns them as a view on the same storage.
    Bytes split() { return split_to(len_); }

    // Lets go of the storage (views keep theirs alive) and starts over empty
    // with fresh storage of `capacity` bytes.
    void replace_with_fresh(std::size_t capacity);

private:
    void grow(std::size_t additional);

    detail::BytesStorage* storage_ = nullptr;
    std::size_t offset_ = 0;  // where this buffer's part of the storage starts
    std::size_t len_ = 0;
};

}  // namespace zun
