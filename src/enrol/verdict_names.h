// The names of the service's verdicts (registration_verdict.h), one row each: the text of the
// reply body, which is also the metrics' label and the console's filter value, and the name
// that the console shows people. The service answers with these verdicts only. For the
// vendor's tools (C++).
#ifndef KV_ENROL_VERDICT_NAMES_H
#define KV_ENROL_VERDICT_NAMES_H

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "enrol/registration_verdict.h"

struct verdict_names {
    int verdict;       // a kv_registration_verdict
    const char *reply; // "1", "-1", "-2", "-3"
    const char *label; // for people
};

// In the order that the console shows them.
constexpr verdict_names service_verdicts[] = {
    {KV_VERDICT_ACCEPTED, "1", "accepted"},
    {KV_VERDICT_MALFORMED, "-1", "malformed"},
    {KV_VERDICT_FREE_MAIL, "-2", "free mail"},
    {KV_VERDICT_WAIT_FOR_EMAIL, "-3", "waiting for an address"},
};
constexpr size_t service_verdict_count = sizeof service_verdicts / sizeof service_verdicts[0];

// The row of verdict; null for a verdict that the service does not answer.
constexpr const verdict_names *find_verdict_names(int verdict) {
    const verdict_names *end = std::end(service_verdicts);
    const verdict_names *found =
        std::find_if(std::begin(service_verdicts), end,
                     [verdict](const verdict_names &v) { return v.verdict == verdict; });
    return found != end ? found : nullptr;
}

#endif
