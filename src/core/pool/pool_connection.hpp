#pragma once
// What the pool keeps for each server connection, idle or checked out: the
// Client, the connection's own statement cache, the handle of the task that
// drives its I/O, and the bookkeeping the recycle checks read.
//
// Destroying the record drops the connection: its I/O task is stopped,
// which closes the socket without a Terminate message even if some Client
// handle is still held elsewhere.

#include "core/pool/connection_factory.hpp"
#include "core/pool/connection_lease.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/statements/stmt_cache.hpp"
#include "core/runtime/task_handle.hpp"
#include "wire/channel/client.hpp"

#include <memory>

namespace zun::core {

struct PoolConnection {
    PoolConnection(OpenedConnection opened, Clock::time_point created, std::shared_ptr<LeftoverWork> leftovers)
        : client(std::move(opened.client)),
          driver(std::move(opened.driver)),
          lease(std::make_shared<ConnectionLease>(driver, std::move(leftovers))),
          metrics{created, std::nullopt, 0} {}
    PoolConnection(const PoolConnection&) = delete;
    PoolConnection& operator=(const PoolConnection&) = delete;
    ~PoolConnection() { driver.stop(); }

    // Declared after the cache, so released before it: the cached
    // statements then find the connection gone and queue no Close on a
    // connection that is being dropped anyway.
    StmtCache stmt_cache;
    wire::Client client;
    TaskHandle driver;
    // Shared with the cancels that give a checkout of it up.
    std::shared_ptr<ConnectionLease> lease;
    ConnectionMetrics metrics;
};

}  // namespace zun::core
