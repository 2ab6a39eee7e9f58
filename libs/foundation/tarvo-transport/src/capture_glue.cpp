#include "tcp_capture.hpp"

namespace tarvo::transport::detail {

void capture_tcp_record(const std::shared_ptr<capture::CaptureHub>&, std::uint8_t,
                        std::span<const std::uint8_t>, const core::SocketAddr&,
                        const core::SocketAddr&) {}

void capture_transport_record(const std::shared_ptr<capture::CaptureHub>&, std::uint8_t,
                              std::span<const std::uint8_t>, const char*, const std::string&,
                              const std::string*) {}

asio::awaitable<void> capture_drain_hub(std::shared_ptr<capture::CaptureHub>) { co_return; }

}  // namespace tarvo::transport::detail
