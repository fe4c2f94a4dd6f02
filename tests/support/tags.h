// Documents built around one start tag with many attributes, for the
// attacks on the attribute limit: a reply a peer sends to a client, and
// the request document whose start tag costs the XML library the most
// among those the limit lets through.
#ifndef QN_TEST_SUPPORT_TAGS_H
#define QN_TEST_SUPPORT_TAGS_H

#include <cstddef>
#include <string>

namespace qn_test {

// An appliance reply whose results element holds a tag with n attributes.
std::string reply_with_tag(int n);

// A request document of the storage API of at most max_bytes: one
// server-version tag with n attributes whose names share all but their
// last 8 characters, as long as max_bytes allows. The XML library compares
// each new attribute name with every earlier one, character by character,
// so that this tag costs about n * n * name length. *name_length (when
// given) is the names' length.
std::string worst_tag_request(size_t max_bytes, int n, size_t *name_length = nullptr);

}  // namespace qn_test

#endif
