/*
 * Fits the generic aggregator to walker counters: WalkerRole gives it the counter record and
 * summary types, the log target, the log texts and the summary header, and pairs each counter with
 * its summary field. The aliases name the result, and the extern declaration keeps every includer
 * from compiling the handle again.
 */
#pragma once
// The client side's aggregator: walker records, walker report lines.
#include <string_view>
#include <tuple>
#include <utility>

#include "aggregator.hpp"
#include "counters.hpp"
#include "output.hpp"

namespace quarnet {

struct WalkerRole {
  using Counters = WalkerCounters;
  using Summary = WalkerSummary;
  static constexpr log::Target kTarget = log::Target::WalkerAggregator;
  static constexpr std::string_view kHandleReceived = "Actor handle received walker counters";
  static constexpr std::string_view kCountersReceived = "Walker counters received";
  static constexpr const char* kSummaryHeader = "Client summary:";
  // One pair per reported counter: a WalkerCounters member and the WalkerSummary member that its
  // interval increment goes to.
  static constexpr auto kFields = std::make_tuple(
      std::pair{&WalkerCounters::pkts_sent, &WalkerSummary::pkts_sent},
      std::pair{&WalkerCounters::pkts_rcvd, &WalkerSummary::pkts_rcvd},
      std::pair{&WalkerCounters::pkts_lost, &WalkerSummary::pkts_lost});
};

using WalkerAggregator = Aggregator<WalkerRole>;
using WalkerAggregatorHandle = AggregatorHandle<WalkerRole>;

extern template class AggregatorHandle<WalkerRole>;

}  // namespace quarnet
