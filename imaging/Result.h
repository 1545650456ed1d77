#pragma once
// A value or an error with a reason. Codecs and the file layer return these; the
// Boolean ConvertImage turns them into true/false at the edge.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pix {

enum class ErrorKind {
    NotAnImage,   // no codec recognises the bytes
    Truncated,    // the data ends early
    Corrupt,      // malformed data
    Unsupported,  // valid, but a variant we do not read or write
    TooLarge,     // over the memory budget or a size limit
    CannotRead,   // the source could not be opened or read
    CannotWrite,  // the destination could not be written
    DestinationIsSource,  // the result would replace the file it is made from, or another source of its batch
    SameDestination,      // an earlier row of the same batch writes this result
    BadFormat,    // the format text names no known format
    Internal,
    Cancelled,    // stopped on request before it finished
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
};

inline Error makeError(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

struct Unit {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

using Status = Result<Unit>;
inline Status okStatus() { return Unit{}; }

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace pix
