#pragma once
// A COPY TO STDOUT under way on a ConnectionHarness: its request sent, and
// the server's first answer (a CopyOutResponse, and what follows it) read
// up to the CopyOutResponse.

#include "support/connection_harness.hpp"

#include "wire/channel/request.hpp"
#include "wire/statements/copy_out.hpp"

#include <string>
#include <utility>

namespace zun::test {

inline asio::awaitable<wire::CopyOutStream> copy_out_started(wire::Responses responses) {
    (void)co_await responses.next();  // CopyOutResponse
    co_return wire::CopyOutStream(std::move(responses));
}

inline wire::CopyOutStream start_copy_out(ConnectionHarness& h, const std::string& first_answer) {
    // Stands for a COPY's Bind, Execute and Sync.
    const std::string request = "B-E-S";
    auto responses = h.inner().send(wire::RequestMessages::single(Bytes::copy_from(request)));
    EXPECT_TRUE(responses.has_value());
    auto stream = h.spawn(copy_out_started(std::move(*responses)));
    h.server().expect(request);
    h.server().send(first_answer);
    return std::move(*await_future(stream));
}

}  // namespace zun::test
