#include "sdk/sdk_error.h"

namespace zav::sdk {
namespace {

const char* ack_reason_name(zura::AckReason r) {
  switch (r) {
    case zura::AckReason::Unauthorized: return "Unauthorized";
    case zura::AckReason::UnknownChannel: return "UnknownChannel";
    case zura::AckReason::RateLimited: return "RateLimited";
    case zura::AckReason::TooManyChannels: return "TooManyChannels";
  }
  return "Unauthorized";
}

}  // namespace

std::string SdkError::to_string() const {
  switch (kind) {
    case SdkErrorKind::Shutdown: return "node has been shut down";
    case SdkErrorKind::Ingestion: return "ingestion failed: " + text;
    case SdkErrorKind::Sampled: return "event dropped due to sampling";
    case SdkErrorKind::Unrouted: return "event has no routable shard";
    case SdkErrorKind::Poll: return "poll failed: " + text;
    case SdkErrorKind::Adapter: return "adapter error: " + text;
    case SdkErrorKind::Serialization: return "serialization error: " + text;
    case SdkErrorKind::InvalidConfig: return "invalid configuration: " + text;
    case SdkErrorKind::ZuraUnavailable: return "zura transport not available";
    case SdkErrorKind::Backpressure: return "stream backpressure: queue full";
    case SdkErrorKind::NotConnected: return "stream not connected";
    case SdkErrorKind::ChannelRejected:
      return std::string("channel membership rejected: ") +
             (reason ? std::string("Some(") + ack_reason_name(*reason) + ")" : std::string("None"));
  }
  return {};
}

}  // namespace zav::sdk
