// One connection's exchange: requests read under their time-outs, answered
// from the prepared answers or through the routes, the API operations run
// while the client is watched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "deadlines.hpp"
#include "prepared_answers.hpp"
#include "server.hpp"

namespace kalo::updater::server {

// Runs on the single-thread context that `deadlines` belongs to, until the
// connection ends.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                         std::shared_ptr<const PreparedAnswers> prepared,
                                         std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime,
                                         std::shared_ptr<Deadlines> deadlines);

}  // namespace kalo::updater::server
