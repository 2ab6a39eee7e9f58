#pragma once
// The four tasks per started device that turn its runtime's records into
// events for the page: "quelta:state", "quelta:frame", "quelta:data" and
// "quelta:clients". Each runs until its channel closes (after the device's
// runtime is gone, once the records still queued are delivered) or until it
// is aborted; it takes no lock of the application state.

#include <asio/awaitable.hpp>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

asio::awaitable<void> forward_state_events(
    tarvo::shell::AppHandle app, tarvo::async::BroadcastReceiver<tarvo::quelta::StateEvent> rx);
asio::awaitable<void> forward_frame_events(
    tarvo::shell::AppHandle app, tarvo::async::BroadcastReceiver<tarvo::quelta::FrameEvent> rx);
asio::awaitable<void> forward_data_events(
    tarvo::shell::AppHandle app, tarvo::async::BroadcastReceiver<tarvo::quelta::DataEvent> rx);
asio::awaitable<void> forward_clients_events(
    tarvo::shell::AppHandle app, tarvo::async::BroadcastReceiver<tarvo::quelta::ClientsEvent> rx);

}  // namespace quelta::app
