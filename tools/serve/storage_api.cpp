// The storage server's API: schemas, handlers over the model, the API table
// and the capability checker.
#include "storage_api.h"
#include "platform/text.h"

#include <quilan/export.h>
#include <quilan/results.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "reply_memory.h"

namespace serve {
namespace {

// Schemas. Inputs are checked by the framework before a handler runs,
// outputs after it (strict validation is on).
vorn_apielement_t kVersionElems[] = {
    {"version", "string", VORN_F_OUTPUT, V_PLAIN},
    {"api-major", "integer", VORN_F_OUTPUT, V_PLAIN},
    {"api-minor", "integer", VORN_F_OUTPUT, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
vorn_apielement_t kCreateElems[] = {
    {"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"size", "integer", VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
// The volume element is both optional and non-empty: leaving it out asks for every volume, and
// volume_list tells the two cases apart by its presence.
vorn_apielement_t kListElems[] = {
    {"volume", "string", VORN_F_OPTIONAL | VORN_F_NONEMPTY, V_PLAIN},
    {"volumes", "volume-info[]", VORN_F_OUTPUT, V_PLAIN},
    {"records", "integer", VORN_F_OUTPUT, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
vorn_apielement_t kResizeElems[] = {
    {"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"new-size", "integer", VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
vorn_apielement_t kVolumeOnlyElems[] = {
    {"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
vorn_apielement_t kDestroyElems[] = {
    {"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"force", "boolean", VORN_F_OPTIONAL | VORN_F_BOOLEAN | VORN_F_VALIDATE, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
vorn_apielement_t kSnapshotElems[] = {
    {"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"snapshot", "string", VORN_F_NONEMPTY, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};

// The data pointer is the model that storage_api_server registers with the handler table. It
// travels as an untyped pointer, so the type registered there and the cast here must stay the
// same.
storage_model *model_of(vorn_t *ctx) { return static_cast<storage_model *>(ctx->data); }

void fail(qn_elem_t *out, model_error e, const std::string &name)
{
    qn_results_set_failed(out, model_errno(e), model_reason(e, name).c_str());
}

// The input's text without leading white space ("" when absent).
std::string input_text(qn_elem_t *in, const char *name)
{
    const char *s = qn_child_get_string(in, name);
    if (s == nullptr)
        return std::string();
    return quilan::detail::text_skip_space(s);
}

// Reads a decimal size; false when it is not a number or out of range.
bool input_size(qn_elem_t *in, const char *name, int64_t *out)
{
    std::string text = input_text(in, name);
    // Without this test an empty text would pass: strtoll would return 0 with end already at the
    // terminator.
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look out of range.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: "10k" stops at the k and is refused, as is "10 " with its
    // trailing blank. Twenty nines overflow and are caught by errno.
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

void server_version(vorn_t *, qn_elem_t *, qn_elem_t *out)
{
    qn_child_add_string(out, "version", "quilan-serve " TOLVA_VERSION);
    qn_child_add_int(out, "api-major", kApiMajor);
    qn_child_add_int(out, "api-minor", kApiMinor);
}

void volume_create(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string name = input_text(in, "volume");
    int64_t size = 0;
    // A size that cannot be read never reaches the model, so it is reported even when the name is
    // bad too. With a readable size the model checks the name first: name "9a" with size 0 gives
    // bad_name, with size "x" bad_size.
    model_error e =
        input_size(in, "size", &size) ? model_of(ctx)->create(name, size) : model_error::bad_size;
    if (e != model_error::none)
        fail(out, e, name);
}

// What a listed volume and a listed snapshot cost while their reply is
// made (their copy, elements and text; measured on full lists), reserved
// before the list is made (reply_memory.h).
constexpr size_t kListBytesPerVolume = 640;
// Kept apart from the volume cost because the number of snapshots is known only once the volumes
// have been copied.
constexpr size_t kListBytesPerSnapshot = 160;

void refuse_for_memory(qn_elem_t *out)
{
    qn_results_set_failed(out, QN_API_ERR_NO_MEMORY, "No memory for the reply now; not run");
}

void volume_list(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    // Presence decides, not the text: a blank name stays a filter and ends in not_found instead of
    // listing everything.
    bool filtered = qn_elem_child(in, "volume") != nullptr;
    std::string only = input_text(in, "volume");
    // Reserves by the count before anything is copied: 1000 volumes ask for 640,000 bytes. A
    // filtered call skips this, since it yields one volume at most.
    if (!filtered && !reserve_reply_memory(model_of(ctx)->volume_count() * kListBytesPerVolume))
        return refuse_for_memory(out);
    std::vector<volume_info> volumes = model_of(ctx)->list(filtered ? &only : nullptr);
    size_t snapshots = 0;
    for (const volume_info &v : volumes)
        snapshots += v.snapshots.size();
    // Applies to filtered calls as well: one volume with 255 snapshots asks for 40,800 bytes more.
    // A refusal here leaves out without any list elements.
    if (!reserve_reply_memory(snapshots * kListBytesPerSnapshot))
        return refuse_for_memory(out);
    // Only a filter that matches nothing is an error. An unfiltered list of an empty model
    // succeeds with no entries and a records value of 0.
    if (filtered && volumes.empty()) {
        fail(out, model_error::not_found, only);
        return;
    }
    qn_elem_t *list = qn_elem_new("volumes");
    // Until it has been added to out, the list has no parent to release it, so this path frees it.
    // Once attached, it is left to the output tree.
    if (list == nullptr || qn_child_add(out, list) == nullptr) {
        qn_elem_free(list);
        qn_results_set_failed(out, QN_API_ERR_GENERAL, "Out of memory");
        return;
    }
    for (const volume_info &v : volumes) {
        qn_elem_t *info = qn_elem_new("volume-info");
        if (info == nullptr)
            break;
        // Each element is attached before it is filled, so leaving the loop early leaves no loose
        // element behind.
        qn_child_add(list, info);
        qn_child_add_string(info, "name", v.name.c_str());
        qn_child_add_int64(info, "size", v.size);
        qn_child_add_string(info, "state", state_text(v.state));
        qn_elem_t *snaps = qn_elem_new("snapshots");
        if (snaps == nullptr)
            continue;
        qn_child_add(info, snaps);
        for (const snapshot_info &s : v.snapshots) {
            qn_elem_t *si = qn_elem_new("snapshot-info");
            if (si == nullptr)
                break;
            qn_child_add(snaps, si);
            qn_child_add_string(si, "name", s.name.c_str());
            qn_child_add_int64(si, "created", s.created);
        }
    }
    qn_child_add_int(out, "records", static_cast<int>(volumes.size()));
}

void volume_resize(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string name = input_text(in, "volume");
    int64_t size = 0;
    // Same split as in volume_create: unreadable text becomes bad_size here, while the range check
    // is the model's.
    model_error e = input_size(in, "new-size", &size) ? model_of(ctx)->resize(name, size)
                                                      : model_error::bad_size;
    if (e != model_error::none)
        fail(out, e, name);
}

void volume_offline(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string name = input_text(in, "volume");
    model_error e = model_of(ctx)->offline(name);
    if (e != model_error::none)
        fail(out, e, name);
}

void volume_destroy(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string name = input_text(in, "volume");
    bool force = false;
    if (qn_elem_child(in, "force") != nullptr) {
        std::string f = input_text(in, "force");
        // Only a result of 1 turns force on. Empty or unrecognised text leaves it off, and the
        // model then refuses to destroy an online volume.
        force = !f.empty() && qn_validate_bool(f.c_str()) == 1;
    }
    model_error e = model_of(ctx)->destroy(name, force);
    if (e != model_error::none)
        fail(out, e, name);
}

void volume_snapshot(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    std::string name = input_text(in, "volume");
    std::string snap = input_text(in, "snapshot");
    model_error e = model_of(ctx)->snapshot(name, snap, static_cast<int64_t>(std::time(nullptr)));
    // The model returns bad_name here for the snapshot's name alone, as an invalid volume name is
    // simply not found. The reason therefore quotes snap in this case and the volume in the
    // others.
    if (e == model_error::bad_name)
        fail(out, e, snap);
    else if (e != model_error::none)
        fail(out, e, name);
}

// api_is_read_only compares the address of this array, not its text, so a record must use kRead
// itself; a separate "read" literal could make a reading API count as a writing one.
constexpr const char kRead[] = "read";
constexpr const char kWrite[] = "write";

// Serves both the registration and the privilege lookup, so a new API needs its handler, privilege
// and schema in one row, placed before the null row that ends the walk in api_is_read_only.
vorn_apilist_t kApis[] = {
    {kApiNameSpace, "server-version", server_version, kRead, VORN_morbel, 0, kVersionElems},
    {kApiNameSpace, "volume-create", volume_create, kWrite, VORN_storage, 0, kCreateElems},
    {kApiNameSpace, "volume-list", volume_list, kRead, VORN_storage, 0, kListElems},
    {kApiNameSpace, "volume-resize", volume_resize, kWrite, VORN_storage, 0, kResizeElems},
    {kApiNameSpace, "volume-offline", volume_offline, kWrite, VORN_storage, 0, kVolumeOnlyElems},
    {kApiNameSpace, "volume-destroy", volume_destroy, kWrite, VORN_storage, 0, kDestroyElems},
    {kApiNameSpace, "volume-snapshot", volume_snapshot, kWrite, VORN_storage, 0, kSnapshotElems},
    {nullptr, nullptr, nullptr, nullptr, VORN_morbel, 0, nullptr},
};

// Runs each call's handler, unless an earlier call of the document found
// no room for its reply: then the call is refused unrun, so that a
// document refused for reply memory is either refused whole or says which
// of its calls ran.
void dispatch(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    // If the second of three calls finds no room, the first has run, the second reports the
    // refusal and the third is stopped here before its handler can change the model.
    if (!begin_reply_call())
        return refuse_for_memory(out);
    ctx->api->func(ctx, in, out);
}

// Administrators may call everything, read-only users only the APIs whose
// record needs the read privilege. Unknown APIs are left to the dispatcher,
// which answers "Unable to find API" before asking the checker.
uint32_t check_capability(const char *apiname, const char *username, void *data, char *reason)
{
    const user_store *users = static_cast<const user_store *>(data);
    // A null user name is looked up as the empty name. A role that is neither admin nor read_only
    // falls through to the refusal, for reading APIs too.
    user_role role = users->role_of(username ? username : "");
    if (role == user_role::admin)
        return 0;
    if (role == user_role::read_only && api_is_read_only(apiname))
        return 0;
    // The write is bounded at 256 bytes, so a long user name is cut; the caller's reason buffer
    // must be at least that large.
    std::snprintf(reason, 256, "User %s may not call %s", username ? username : "",
                  apiname ? apiname : "");
    return kErrPrivilege;
}

}  // namespace

bool api_is_read_only(const char *apiname)
{
    if (apiname == nullptr)
        return false;
    for (const vorn_apilist_t *a = kApis; a->apiname != nullptr; ++a)
        if (std::strcmp(a->apiname, apiname) == 0)
            return a->privneeded == kRead;
    // A name without a record counts as not read-only, so a read-only user is refused it if the
    // checker is asked.
    return false;
}

vorn_server_t *storage_api_server(storage_model *model, const user_store *users)
{
    // The framework takes its checker data as a plain void pointer, hence the cast.
    // check_capability turns it back into a const pointer and only reads through it.
    vorn_server_t *server = vorn_server_new(kApiNameSpace, kApiDtdUri, check_capability,
                                            const_cast<user_store *>(users), kApiMajor, kApiMinor);
    if (server == nullptr)
        return nullptr;
    // A server whose handlers could not be registered is freed here, so the caller gets either one
    // with its whole table or null.
    if (!vorn_add_handler_array(server, kApis, model)) {
        vorn_server_free(server);
        return nullptr;
    }
    server->schema_validator = 1;
    // Puts dispatch in front of the handlers; its check that an earlier call was not refused for
    // memory depends on this.
    vorn_set_dispatcher(server, dispatch);
    return server;
}

}  // namespace serve
