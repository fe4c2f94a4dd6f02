// Streaming statistics of the appliance in three views: general figures,
// figures per server and figures per client.
#ifndef QN_SERVE_APPLIANCE_STATS_H
#define QN_SERVE_APPLIANCE_STATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "appliance_model.h"

namespace serve {

struct stats_query {
    std::string name;                     // must be "streaming"
    std::string type;                     // "general", "server" or "client"
    std::vector<std::string> attributes;  // figures asked for; empty: all
    bool has_sort = false;
    std::string sort;                    // figure to order items by
    long limit = 0;                      // most items; 0 for all
    std::vector<std::string> selection;  // client view: only these URLs
};

// Writes the children of a passed results element into *body: attrs
// elements for the general view, item elements for the other two. A query
// naming an unknown view or figure fails.
outcome run_stats(const stats_query &q, const appliance_model &model, uint64_t requests,
                  std::string *body);

}  // namespace serve

#endif
