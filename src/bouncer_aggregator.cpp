/*
 * Instantiates the bouncer aggregator's handle once, for every including file.
 */
#include "bouncer_aggregator.hpp"

namespace quarnet {

template class AggregatorHandle<BouncerRole>;

}  // namespace quarnet
