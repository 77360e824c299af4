/*
 * Holds the one explicit instantiation of AggregatorHandle<WalkerRole>.
 */
#include "walker_aggregator.hpp"

namespace quarnet {

template class AggregatorHandle<WalkerRole>;

}  // namespace quarnet
