// The registration service's verdicts, the value that the first bytes of its reply body carry,
// and the e-mail value of a run's first request, which the service answers with its own verdict.
// The registration exchange turns a reply into one of them (the registration status), and the
// vendor's reference service answers with them. The program reads KV_VERDICT_ACCEPTED as
// accepted and every other value as not accepted; the meanings of the refusals are the
// reference service's. A C header, shared by the program and the vendor's tools.
#ifndef KV_ENROL_REGISTRATION_VERDICT_H
#define KV_ENROL_REGISTRATION_VERDICT_H

// The e-mail value of a run's first request, sent before the user has been asked for an
// address; the service answers it with KV_VERDICT_WAIT_FOR_EMAIL.
#define KV_PENDING_EMAIL "WaitForEmail"

// The start of the reference service's body for a request over its network's store rate (a
// 429, followed by the seconds to wait): a letter first, so that the program, which reads a
// verdict from the first bytes of any reply, finds none in it and keeps the one it had.
#define KV_RATE_LIMITED_REPLY "too many requests from this network; retry after "

enum kv_registration_verdict {
    KV_VERDICT_ACCEPTED = 1,        // "1": a valid request with a business address
    KV_VERDICT_MALFORMED = -1,      // "-1": a malformed form, record or address
    KV_VERDICT_FREE_MAIL = -2,      // "-2": the address belongs to a free-mail service
    KV_VERDICT_WAIT_FOR_EMAIL = -3, // "-3": the placeholder KV_PENDING_EMAIL (first request)
    KV_VERDICT_OTHER_REFUSAL = -4   // "-" followed by any other byte, or by nothing yet
};

#endif
