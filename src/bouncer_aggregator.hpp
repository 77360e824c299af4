/*
 * Fills in the generic aggregator for the server side: BouncerRole names the counter and summary
 * types, the log target, the event texts and the summary header that Aggregator<BouncerRole> and
 * its handle take from it.
 */
#pragma once
// The server side's aggregator: bouncer records, bouncer report lines.
#include <string_view>
#include <tuple>
#include <utility>

#include "aggregator.hpp"
#include "counters.hpp"
#include "output.hpp"

namespace quarnet {

struct BouncerRole {
  using Counters = BouncerCounters;
  using Summary = BouncerSummary;
  static constexpr log::Target kTarget = log::Target::BouncerAggregator;
  static constexpr std::string_view kHandleReceived = "Actor handle received bouncer counters";
  static constexpr std::string_view kCountersReceived = "Bouncer counters received";
  static constexpr const char* kSummaryHeader = "Server summary:";
  // Nine pairs, each joining a BouncerCounters member to the BouncerSummary member of the same
  // name; the tuple lists them in the counters' declaration order.
  static constexpr auto kFields = std::make_tuple(
      std::pair{&BouncerCounters::pkts_rcvd, &BouncerSummary::pkts_rcvd},
      std::pair{&BouncerCounters::pkts_sent, &BouncerSummary::pkts_sent},
      std::pair{&BouncerCounters::invalid_key, &BouncerSummary::invalid_key},
      std::pair{&BouncerCounters::decode_error, &BouncerSummary::decode_error},
      std::pair{&BouncerCounters::recv_error, &BouncerSummary::recv_error},
      std::pair{&BouncerCounters::send_error, &BouncerSummary::send_error},
      std::pair{&BouncerCounters::icmp_port_unreachable, &BouncerSummary::icmp_port_unreachable},
      std::pair{&BouncerCounters::icmp_host_unreachable, &BouncerSummary::icmp_host_unreachable},
      std::pair{&BouncerCounters::icmp_network_unreachable,
                &BouncerSummary::icmp_network_unreachable});
};

using BouncerAggregator = Aggregator<BouncerRole>;
using BouncerAggregatorHandle = AggregatorHandle<BouncerRole>;

// Declares the instantiation made in bouncer_aggregator.cpp, so including files do not instantiate
// the handle themselves.
extern template class AggregatorHandle<BouncerRole>;

}  // namespace quarnet
