#include "nimrelay/nimrelay.h"

#include "catalogue.h"
#include "catalogue_cache.h"
#include "digest.h"
#include "fd.h"
#include "index.h"
#include "mirror.h"
#include "network_rules.h"
#include "patch_fetch.h"
#include "patch_plan.h"
#include "repository.h"
#include "selection.h"
#include "settled_state.h"
#include "signature.h"
#include "status_detail.h"
#include "stored_identity.h"
#include "text_hygiene.h"
#include "transfer_area.h"
#include "transport.h"
#include "transport_http.h"
#include "trust.h"
#include "versions.h"
#include "wide.h"

#include "fdio/fdio.h"
#include "fdio/staged_flush.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

using namespace nimrelay;

namespace {

std::atomic<bool> _started{false};

// Catalogues and signatures are refused above these sizes.
constexpr uint64_t kCatalogueCap = 64ull << 20;
constexpr uint64_t kSignatureCap = 4096;

struct Subscription {
    NIMRELAY_EventCallback callback = nullptr;
    void* user = nullptr;
};

}  // namespace

namespace {

// The latest catalogue parsed for a source location, known by its digest: a
// filtered download reads the same catalogue twice (to list, then to fetch).
struct ParsedCatalogue {
    std::string digest;
    std::shared_ptr<const nimrelay::Catalogue> catalogue;
};

}  // namespace

struct NIMRELAY_Context {
    std::string repository;
    std::map<std::string, ParsedCatalogue> parsed;  // by source location
    std::map<int, long> options;
    std::map<int, std::wstring> stringOptions;
    Subscription subscriptions[NIMRELAY_EVENT_COUNT];
};

namespace {

// A source of the current request with its verified catalogue.
struct LoadedSource {
    SourceLocation location;
    std::unique_ptr<Transport> transport;
    std::shared_ptr<const Catalogue> catalogue;
    NIMRELAY_Status failed = NIMRELAY_OK;                        // why its catalogue was refused
    std::optional<CachedCatalogue> fresh;                        // a network catalogue to remember after a download
    std::optional<CatalogueIdentity> identity;                   // what the version rule keeps of its catalogue
    std::string text, signature;                                 // the catalogue as checked, for the mirror
    std::map<size_t, std::unique_ptr<ComponentLookup>> lookups;  // by product position
};

struct SelectedProduct {
    NIMRELAY_EntityItem entity;
    LoadedSource* source;
    std::vector<const OfferedComponent*> components;
};

struct Request {
    std::vector<LoadedSource> sources;
    std::vector<SelectedProduct> selected;
    int repository = -1;                // the repository folder when it exists, for remembered catalogues
    std::vector<std::string> failures;  // sources that failed, in order, for the status message
    std::string downloadFailure;        // what went wrong with the file that failed
    std::vector<std::string> ignored;   // files of trust not used, and why
    // Sources left for the rest of a download after a file failed there, with
    // why, and the mirrors that served a file in their place.
    std::map<const LoadedSource*, std::pair<NIMRELAY_Status, std::string>> abandoned;
    std::vector<const LoadedSource*> mirrorsUsed;
};

void _emit(NIMRELAY_Context* context, int type, const std::string* information, uint64_t total, uint64_t finished)
{
    const Subscription& subscription = context->subscriptions[type];
    if (!subscription.callback)
        return;
    std::wstring text = information ? widen(*information) : std::wstring();
    NIMRELAY_EventMessage message{information ? &text[0] : nullptr, total, finished};
    subscription.callback(type, &message, subscription.user);
}

TransferOptions _transfer_options(const NIMRELAY_Context* context)
{
    TransferOptions options;
    auto found = context->options.find(NIMRELAY_OPTION_MAX_BANDWIDTH);
    if (found != context->options.end())
        options.maxBandwidth = found->second;
    found = context->options.find(NIMRELAY_OPTION_HTTPS_LEVEL);
    if (found != context->options.end())
        options.httpsLevel = found->second;
    return options;
}

NIMRELAY_Status _locate_sources(const NIMRELAY_Source* sources, long count, const TransferOptions& options,
                                std::vector<LoadedSource>& located)
{
    if (count < 0 || (count > 0 && !sources))
        return NIMRELAY_E_ARGUMENT;
    for (long i = 0; i < count; ++i) {
        std::optional<std::string> url = narrow(sources[i].url);
        if (!url || url->find('\n') != std::string::npos)
            return NIMRELAY_E_SOURCE_LOCATION;
        LoadedSource source;
        source.location.url = *url;
        if (std::optional<std::string> folder = sourceFolder(*url)) {
            while (folder->size() > 1 && folder->back() == '/')
                folder->pop_back();
            source.location.folder = *folder;
        }
        if (const NIMRELAY_Proxy* proxy = sources[i].proxy) {
            ProxySettings& settings = source.location.proxy;
            settings.present = true;
            settings.type = proxy->type;
            settings.host = narrow(proxy->host).value_or("");
            settings.user = narrow(proxy->user).value_or("");
            settings.password = narrow(proxy->password).value_or("");
            settings.port = proxy->port;
            // A proxy given is used or nothing is: a record that names no
            // usable proxy refuses the request rather than going direct.
            if (isNetworkUrl(*url) && !proxyAddress(settings.type, settings.host, settings.port)) {
                setStatusDetail(NIMRELAY_E_ARGUMENT, "the proxy of source " + std::to_string(i + 1) +
                                                         " is not a plain host and a port from 1 to 65535");
                return NIMRELAY_E_ARGUMENT;
            }
        }
        source.transport = makeTransport(source.location, options);
        if (!source.transport)
            return NIMRELAY_E_SOURCE_LOCATION;
        located.push_back(std::move(source));
    }
    return NIMRELAY_OK;
}

// The source records of the version rule that apply to a source: for a
// folder its normalised spelling first, then the one earlier releases kept.
std::vector<std::string> _record_locations(const SourceLocation& location)
{
    if (location.folder.empty())
        return {withoutCredentials(location.url)};
    std::vector<std::string> locations{"file://" + normalisedFolder(location.folder)};
    if (locations.front() != "file://" + location.folder)
        locations.push_back("file://" + location.folder);
    return locations;
}

// Fetches a small file of the source whole; kMissing tells an absent file.
// With validators, an unchanged file answers kDone with notModified set in
// answer and no text.
FetchOutcome _fetch_small(Transport& transport, const char* name, uint64_t cap, FetchKind kind, std::string& text,
                          NIMRELAY_Status& status, std::string& detail, const Validators* conditional = nullptr,
                          FetchResult* answer = nullptr)
{
    Fd memory = anonymousFile();
    if (!memory.valid()) {
        status = NIMRELAY_E_MEMORY;
        return FetchOutcome::kTargetFailed;
    }
    FetchRequest request;
    request.relative = name;
    request.fd = memory.get();
    request.limit = cap;
    request.kind = kind;
    request.conditional = conditional;
    FetchResult result = transport.fetch(request);
    status = result.outcome == FetchOutcome::kTooLong ? NIMRELAY_E_FILE_TOO_LARGE : result.status;
    detail = result.detail;
    if (answer)
        *answer = result;
    if (result.outcome != FetchOutcome::kDone || result.notModified)
        return result.outcome;
    std::optional<std::string> read = readAll(memory.get(), cap);
    if (!read) {
        status = NIMRELAY_E_SOURCE_READ;
        return FetchOutcome::kSourceFailed;
    }
    text = std::move(*read);
    return FetchOutcome::kDone;
}

// Reads, checks and keeps the catalogue of a source. A network source is
// asked with the validators of the copy the repository remembers; when it is
// unchanged, that copy (and its signature) is checked and used instead.
NIMRELAY_Status _load_catalogue(NIMRELAY_Context* context, LoadedSource& source, int repository,
                                const TrustedKeys& keys, const AcceptedVersions& accepted, std::string& detail)
{
    std::string text;
    NIMRELAY_Status status;
    std::optional<CachedCatalogue> cached;
    bool network = source.transport->requiresSignature();
    if (network && repository >= 0)
        cached = readCachedCatalogue(repository, source.location.url);
    FetchResult answer;
    FetchOutcome outcome =
        _fetch_small(*source.transport, kCatalogueName, kCatalogueCap, FetchKind::kCatalogue, text, status, detail,
                     cached && !cached->validators.empty() ? &cached->validators : nullptr, &answer);
    if (outcome == FetchOutcome::kMissing)
        return network ? status : NIMRELAY_E_CATALOGUE;
    if (outcome != FetchOutcome::kDone)
        return status == NIMRELAY_E_SOURCE_READ ? NIMRELAY_E_CATALOGUE_READ : status;
    bool unchanged = answer.notModified && cached;
    if (unchanged)
        text = cached->catalogue;
    ParsedCatalogue& parsed = context->parsed[source.location.url];
    std::string digest = digestOf(text);
    if (!parsed.catalogue || parsed.digest != digest) {
        std::optional<Catalogue> fresh = parseCatalogue(text);
        if (!fresh)
            return NIMRELAY_E_CATALOGUE;
        parsed = {digest, std::make_shared<const Catalogue>(std::move(*fresh))};
    }
    std::shared_ptr<const Catalogue> catalogue = parsed.catalogue;

    CatalogueFacts facts;
    facts.keysTrusted = keys.any;
    facts.requiresSignature = network;
    std::string signature;
    size_t signer = 0;
    if (facts.keysTrusted || facts.requiresSignature) {
        if (unchanged) {
            signature = cached->signature;
            outcome = signature.empty() ? FetchOutcome::kMissing : FetchOutcome::kDone;
        } else {
            outcome = _fetch_small(*source.transport, kSignatureName, kSignatureCap, FetchKind::kSignature, signature,
                                   status, detail);
        }
        if (outcome == FetchOutcome::kDone) {
            facts.signature = verifySignature(text, signature, keys.pems, &signer) ? SignatureState::kValid
                                                                                   : SignatureState::kInvalid;
        } else if (outcome == FetchOutcome::kTooLong) {
            detail = "signature larger than " + std::to_string(kSignatureCap) + " bytes";
            return NIMRELAY_E_FILE_TOO_LARGE;
        } else if (outcome != FetchOutcome::kMissing) {
            return status == NIMRELAY_E_SOURCE_READ ? NIMRELAY_E_CATALOGUE_READ : status;
        }
    }
    facts.version = catalogue->version;
    facts.expires = catalogue->expires;
    facts.now = static_cast<int64_t>(std::time(nullptr));
    status = judgeCatalogue(facts);
    if (status <= 0) {
        detail.clear();  // the verdict says it all, whatever became of the signature file
        return status;
    }
    if (catalogue->version) {
        CatalogueIdentity identity;
        identity.version = *catalogue->version;
        identity.digest = digest;
        if (facts.signature == SignatureState::kValid)
            identity.publisher = keyFingerprint(keys.pems[signer]);
        for (const OfferedProduct& product : catalogue->products)
            identity.products.push_back(product.entity);
        identity.locations = _record_locations(source.location);
        status = judgeVersion(accepted, identity, &detail);
        if (status <= 0)
            return status;
        source.identity = std::move(identity);
    }
    if (!isFullyDescribed(*catalogue))
        return NIMRELAY_E_NO_DIGESTS;
    if (hasNameCollision(*catalogue))
        return NIMRELAY_E_NAME_COLLISION;
    source.catalogue = catalogue;
    source.text = text;
    source.signature = signature;
    if (network && !unchanged && !answer.validators.empty())
        source.fresh = CachedCatalogue{answer.validators, std::move(text), std::move(signature)};
    return NIMRELAY_OK;
}

std::string _status_text(NIMRELAY_Status status)
{
    wchar_t message[NIMRELAY_MESSAGE_SIZE];
    NIMRELAY_GetStatusMessage(message, status);
    return narrow(message).value_or("");
}

// "source N (URL): what went wrong" for the status message.
std::string _describe_failure(size_t index, const LoadedSource& source, NIMRELAY_Status status,
                              const std::string& detail)
{
    std::string text = "source " + std::to_string(index + 1) + " (" + source.location.url + "): ";
    return text + (detail.empty() ? _status_text(status) : detail);
}

ComponentLookup& _lookup_of(LoadedSource& source, size_t product)
{
    std::unique_ptr<ComponentLookup>& lookup = source.lookups[product];
    if (!lookup)
        lookup = std::make_unique<ComponentLookup>(source.catalogue->products[product].components);
    return *lookup;
}

// Picks, for each requested product, the sources that offer it and the
// components that the request covers there; catalogues are read as needed.
// Sources are mirrors tried in order: one whose catalogue cannot be had or
// is refused is noted and passed over; a product that no usable source offers
// fails with the first such source's status.
NIMRELAY_Status _select(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                        const AcceptedVersions& accepted, Request& request)
{
    if (count < 0 || (count > 0 && !products))
        return NIMRELAY_E_ARGUMENT;
    if (count > 0 && request.sources.empty())
        return NIMRELAY_E_NO_SOURCE;
    TrustedKeys keys;
    bool keysLoaded = false;
    std::set<std::pair<size_t, size_t>> taken;
    for (long p = 0; p < count; ++p) {
        const NIMRELAY_Product& wanted = products[p];
        if (wanted.componentCount < 0 || (wanted.componentCount > 0 && !wanted.components))
            return NIMRELAY_E_ARGUMENT;
        bool offered = false;
        NIMRELAY_Status firstFailure = NIMRELAY_OK;
        for (size_t s = 0; s < request.sources.size() && !offered; ++s) {
            LoadedSource& source = request.sources[s];
            if (!source.catalogue && source.failed > 0) {
                if (!keysLoaded) {
                    keys = loadTrustedKeys();
                    keysLoaded = true;
                    request.ignored.insert(request.ignored.end(), keys.ignored.begin(), keys.ignored.end());
                }
                std::string detail;
                source.failed = _load_catalogue(context, source, request.repository, keys, accepted, detail);
                if (source.failed <= 0)
                    request.failures.push_back(_describe_failure(s, source, source.failed, detail));
            }
            if (!source.catalogue) {
                if (firstFailure > 0)
                    firstFailure = source.failed;
                continue;
            }
            const std::vector<OfferedProduct>& catalogue = source.catalogue->products;
            for (size_t o = 0; o < catalogue.size(); ++o) {
                if (!matches(wanted.entity, catalogue[o].entity))
                    continue;
                offered = true;
                if (!taken.insert({s, o}).second)
                    continue;
                SelectedProduct product{catalogue[o].entity, &source, {}};
                const std::vector<OfferedComponent>& components = catalogue[o].components;
                if (wanted.componentCount == 0) {
                    for (const OfferedComponent& component : components)
                        product.components.push_back(&component);
                } else {
                    std::vector<bool> kept(components.size(), false);
                    ComponentLookup& lookup = _lookup_of(source, o);
                    for (long c = 0; c < wanted.componentCount; ++c) {
                        const std::vector<size_t>& found = lookup.find(wanted.components[c]);
                        if (found.empty())
                            return NIMRELAY_E_NOT_OFFERED;
                        for (size_t k : found)
                            kept[k] = true;
                    }
                    for (size_t k = 0; k < kept.size(); ++k)
                        if (kept[k])
                            product.components.push_back(&components[k]);
                }
                request.selected.push_back(std::move(product));
            }
        }
        if (!offered)
            return firstFailure <= 0 ? firstFailure : NIMRELAY_E_NOT_OFFERED;
    }
    return NIMRELAY_OK;
}

NIMRELAY_Information* _to_information(const std::vector<SelectedProduct>& selected)
{
    auto* information = new NIMRELAY_Information{nullptr, static_cast<long>(selected.size())};
    information->products = new NIMRELAY_Product[selected.size()]();
    for (size_t p = 0; p < selected.size(); ++p) {
        NIMRELAY_Product& product = information->products[p];
        product.entity = selected[p].entity;
        product.componentCount = static_cast<long>(selected[p].components.size());
        product.components = new NIMRELAY_EntityItem[selected[p].components.size()]();
        for (size_t c = 0; c < selected[p].components.size(); ++c)
            product.components[c] = selected[p].components[c]->entity;
    }
    return information;
}

void _destroy_information(NIMRELAY_Information* information)
{
    if (!information)
        return;
    for (long p = 0; p < information->productCount; ++p)
        delete[] information->products[p].components;
    delete[] information->products;
    delete information;
}

template <typename Body>
NIMRELAY_Status _guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return NIMRELAY_E_MEMORY;
    } catch (...) {
        return NIMRELAY_E_FAILED;
    }
}

long _lock_wait(const NIMRELAY_Context* context)
{
    auto found = context->options.find(NIMRELAY_OPTION_LOCK_WAIT_MS);
    return found != context->options.end() && found->second >= 0 ? found->second : kDefaultLockWaitMs;
}

// Temporary files of one download, removed unless committed.
class Staging {
public:
    explicit Staging(int folder) : m_folder(folder) {}
    ~Staging()
    {
        if (!m_committed)
            for (const auto& file : m_files)
                ::unlinkat(m_folder, file.first.c_str(), 0);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    void add(std::string temporary, std::string final) { m_files.emplace_back(std::move(temporary), std::move(final)); }
    // The file added last is removed again.
    void dropLast()
    {
        ::unlinkat(m_folder, m_files.back().first.c_str(), 0);
        m_files.pop_back();
    }
    const std::vector<std::pair<std::string, std::string>>& files() const { return m_files; }
    void committed() { m_committed = true; }

private:
    int m_folder;
    std::vector<std::pair<std::string, std::string>> m_files;
    bool m_committed = false;
};

// What a download knows of the files it checks in packages.
struct Verifying {
    StoredIdentities known;   // from the repository's record, and what this download verified
    bool trustRecord = true;  // false: every file is read and hashed (NIMRELAY_OPTION_FULL_VERIFY)
    int64_t now = 0;
};

// True when the stored file already has the catalogue's size and digest:
// from the record when the file's identity is the one recorded with that
// digest, else by reading it.
bool _already_stored(int packages, const std::string& name, const OfferedFile& file, Verifying& verifying)
{
    struct stat info;
    if (::fstatat(packages, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != file.size)
        return false;
    if (verifying.trustRecord) {
        const std::string* recorded = verifying.known.digestOf(name, identityOf(info));
        if (recorded && *recorded == file.sha256)
            return true;
    }
    OpenError error;
    Fd fd = openRegularBeneath(packages, name, file.size, error);
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
        return false;
    std::optional<FileDigest> digest = digestOfFile(fd.get());
    if (!digest || digest->size != file.size || digest->sha256 != file.sha256)
        return false;
    verifying.known.note(name, identityOf(info), digest->sha256, verifying.now);
    return true;
}

// Where a file of the source goes in packages. NIMRELAY_OK: it is there
// already, under name; NIMRELAY_E_NOT_IN_REPOSITORY: it must be fetched into
// name, which server.ini does not name now.
NIMRELAY_Status _place_file(int packages, const OfferedFile& file, const IndexEntry& entry, const IndexBook& book,
                            const std::unordered_set<std::string>& recorded, std::string& name, Verifying& verifying)
{
    const std::string source = name;
    const std::string prefix = std::string(kPackagesName) + "/";
    if (_already_stored(packages, source, file, verifying))
        return NIMRELAY_OK;
    if (book.otherUser(prefix + source, entry))
        return NIMRELAY_E_NAME_COLLISION;
    for (int n = 1; recorded.count(prefix + name); ++n) {
        name = alternateName(source, n);
        if (recorded.count(prefix + name) && _already_stored(packages, name, file, verifying))
            return NIMRELAY_OK;
    }
    return NIMRELAY_E_NOT_IN_REPOSITORY;
}

// The value of option `id`, or `fallback` when the context has none.
long _option(const NIMRELAY_Context* context, int id, long fallback)
{
    auto found = context->options.find(id);
    return found == context->options.end() ? fallback : found->second;
}

// What the options say about patches and kept bases.
struct DeltaOptions {
    bool buildPatch = false;  // build changed files from patches when the catalogue offers them
    int maxMerge = 1;         // the longest chain of patches applied for one file
    int keepCount = 0;        // earlier versions of each file kept as bases
};

constexpr int kMostMerge = 16;
constexpr int kMostKept = 16;

DeltaOptions _delta_options(const NIMRELAY_Context* context)
{
    DeltaOptions options;
    auto value = [&](int id, long fallback) {
        auto found = context->options.find(id);
        return found == context->options.end() ? fallback : found->second;
    };
    options.buildPatch = value(NIMRELAY_OPTION_BUILD_PATCH, 0) != 0;
    options.maxMerge =
        static_cast<int>(std::min<long>(std::max<long>(value(NIMRELAY_OPTION_MAX_MERGE, 1), 1), kMostMerge));
    options.keepCount =
        static_cast<int>(std::min<long>(std::max<long>(value(NIMRELAY_OPTION_KEEP_COUNT, 0), 0), kMostKept));
    return options;
}

// A kept earlier version of a file: "<name>.<sha256>.base" in packages.
const char* const kBaseSuffix = ".base";

std::string _base_name(const std::string& name, const std::string& digest)
{
    return name + "." + digest + kBaseSuffix;
}

// The source name of a kept base, or empty for any other entry.
std::string _based_on(const std::string& entry)
{
    const size_t tail = 1 + kDigestHexLength + std::strlen(kBaseSuffix);
    if (entry.size() <= tail ||
        entry.compare(entry.size() - std::strlen(kBaseSuffix), std::string::npos, kBaseSuffix) != 0 ||
        entry[entry.size() - tail] != '.' || !isDigestText(entry.substr(entry.size() - tail + 1, kDigestHexLength)))
        return "";
    return entry.substr(0, entry.size() - tail);
}

// Where a download may find bases for the files it builds from patches.
struct PatchSources {
    const Catalogue* catalogue = nullptr;
    int maxMerge = 1;
    HeldFiles held;
};

// The files that may be bases for a file stored as name, by digest: the
// mirror's files and kept bases (whose digests their catalogue and name
// give: a patch's result is checked anyway), and only when those offer no
// chain, the files server.ini names under the same name, read to learn
// their digests.
HeldFiles _held_bases(int packages, const std::string& name, const std::unordered_set<std::string>& recorded,
                      const std::vector<std::string>& entries, const MirrorFiles& mirror, const Catalogue& catalogue,
                      const OfferedFile& file, int maxMerge)
{
    HeldFiles held;
    for (const auto& entry : mirror.byDigest)
        held.emplace(entry.first, HeldFile{mirror.folder.get(), entry.second});
    for (const std::string& entry : entries)
        if (_based_on(entry) == name)
            held.emplace(entry.substr(name.size() + 1, kDigestHexLength), HeldFile{packages, entry});
    std::set<std::string> digests;
    for (const auto& entry : held)
        digests.insert(entry.first);
    if (!planPatches(catalogue.patches, digests, file.sha256, file.size, maxMerge).empty())
        return held;
    std::vector<std::string> current;
    const std::string prefix = std::string(kPackagesName) + "/";
    for (const std::string& stored : recorded)
        if (stored.compare(0, prefix.size(), prefix) == 0 && sourceName(stored.substr(prefix.size())) == name)
            current.push_back(stored.substr(prefix.size()));
    HeldFiles read = describeHeld(packages, current);
    held.insert(read.begin(), read.end());
    return held;
}

bool _offers_patch_to(const Catalogue& catalogue, const std::string& digest)
{
    for (const OfferedPatch& patch : catalogue.patches)
        if (patch.target == digest)
            return true;
    return false;
}

// What patches may start from, read once per download when a patch is offered.
struct PatchInputs {
    std::optional<std::vector<std::string>> entries;  // of packages
    std::optional<MirrorFiles> mirrorFiles;           // the mirror's files as bases
};

// How to build file from patches, when patches are on and its catalogue
// offers one; nothing otherwise.
std::unique_ptr<PatchSources> _patch_sources(int repository, int packages, const Catalogue& catalogue,
                                             const OfferedFile& file, const std::string& name,
                                             const std::unordered_set<std::string>& recorded, const DeltaOptions& delta,
                                             PatchInputs& inputs)
{
    if (!delta.buildPatch || !_offers_patch_to(catalogue, file.sha256))
        return nullptr;
    if (!inputs.entries)
        inputs.entries = entryNames(packages);
    if (!inputs.mirrorFiles) {
        std::set<std::string> bases;
        for (const OfferedPatch& patch : catalogue.patches)
            bases.insert(patch.base);
        inputs.mirrorFiles = currentMirrorFiles(repository, bases);
    }
    auto patches = std::make_unique<PatchSources>();
    patches->catalogue = &catalogue;
    patches->maxMerge = delta.maxMerge;
    patches->held =
        _held_bases(packages, name, recorded, *inputs.entries, *inputs.mirrorFiles, catalogue, file, delta.maxMerge);
    return patches;
}

// Keeps each dropped file as a base (a link under its digest's name, renamed
// into place by the commit) and drops the bases beyond keepCount of every
// file name involved, oldest first: all with the commit or not at all.
bool _keep_bases(int packages, std::vector<std::string>& dropped, int keepCount, Staging& staging)
{
    const std::string prefix = std::string(kPackagesName) + "/";
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> bases;  // by source name: (age, entry)
    for (const std::string& entry : entryNames(packages)) {
        std::string name = _based_on(entry);
        struct stat info;
        if (!name.empty() && ::fstatat(packages, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            bases[name].push_back({static_cast<int64_t>(info.st_mtime), entry});
    }
    std::set<std::string> names;
    std::vector<std::string> kept;
    for (const std::string& file : dropped) {
        if (file.compare(0, prefix.size(), prefix) != 0 || !_based_on(file.substr(prefix.size())).empty())
            continue;
        std::string stored = file.substr(prefix.size());
        std::string name = sourceName(stored);
        names.insert(name);
        if (keepCount == 0)
            continue;
        OpenError error;
        Fd fd = openRegularBeneath(packages, stored, UINT64_MAX, error);
        std::optional<FileDigest> digest = fd.valid() ? digestOfFile(fd.get()) : std::nullopt;
        if (!digest)
            continue;
        std::string base = _base_name(name, digest->sha256), temporary;
        if (createTemporary(packages, base, temporary).valid() && ::unlinkat(packages, temporary.c_str(), 0) == 0 &&
            ::linkat(packages, stored.c_str(), packages, temporary.c_str(), 0) == 0) {
            staging.add(temporary, base);
            auto& known = bases[name];
            known.erase(std::remove_if(known.begin(), known.end(), [&](const auto& b) { return b.second == base; }),
                        known.end());
            known.push_back({INT64_MAX, base});  // the newest
        } else {
            return false;
        }
    }
    for (const std::string& name : names) {
        auto& known = bases[name];
        std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = static_cast<size_t>(keepCount); i < known.size(); ++i)
            dropped.push_back(prefix + known[i].second);
    }
    return true;
}

// Fetches one file of a source into fd and verifies it against the
// catalogue's size and digest; built from patches first when patches say how,
// with the patches' own temporary files in scratch.
NIMRELAY_Status _fetch_into(Transport& transport, int scratch, int fdOut, const OfferedFile& file,
                            const std::function<void(uint64_t)>& progress, std::string& detail,
                            const PatchSources* patches, fdio::StagedFlush* flush)
{
    Fd fd(::fcntl(fdOut, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid())
        return NIMRELAY_E_REPOSITORY_WRITE;
    // On disk before the commit: at once, or with the other files of the
    // download when they are all written.
    auto durable = [&fd, flush] {
        size_t failed = 0;
        int err = 0;
        if (flush)
            return flush->Add(fd.release(), 0, failed, err) ? NIMRELAY_OK : NIMRELAY_E_REPOSITORY_WRITE;
        return ::fsync(fd.get()) == 0 ? NIMRELAY_OK : NIMRELAY_E_REPOSITORY_WRITE;
    };
    uint64_t patchBytes = 0;
    if (patches && buildFromPatches(transport, scratch, *patches->catalogue, file, patches->held, patches->maxMerge,
                                    fd.get(), progress, patchBytes)) {
        // Progress covers the whole file: what the patches saved counts as done.
        if (progress && file.size > patchBytes)
            progress(file.size - patchBytes);
        return durable();
    }
    FetchRequest request;
    request.relative = file.path;
    request.fd = fd.get();
    request.limit = file.size;
    request.progress = progress;
    RunningDigest running;
    request.digest = &running;
    FetchResult result = transport.fetch(request);
    detail = result.detail;
    if (result.outcome == FetchOutcome::kTooLong)
        return NIMRELAY_E_SIZE_MISMATCH;
    if (result.outcome != FetchOutcome::kDone)
        return result.status;
    std::optional<FileDigest> digest = running.finish(fd.get());
    if (!digest)
        return NIMRELAY_E_REPOSITORY_WRITE;
    if (digest->size != file.size)
        return NIMRELAY_E_SIZE_MISMATCH;
    if (digest->sha256 != file.sha256)
        return NIMRELAY_E_DIGEST_MISMATCH;
    return durable();
}

// Fetches one file into a new temporary file of packages and verifies it.
NIMRELAY_Status _fetch_verified(Transport& transport, int packages, const OfferedFile& file, const std::string& stem,
                                const std::function<void(uint64_t)>& progress, Staging& staging,
                                const std::string& final, std::string& detail, fdio::StagedFlush& flush,
                                const PatchSources* patches = nullptr)
{
    std::string temporary;
    Fd fd = createTemporary(packages, stem, temporary);
    if (!fd.valid())
        return NIMRELAY_E_REPOSITORY_WRITE;
    staging.add(temporary, final);
    return _fetch_into(transport, packages, fd.get(), file, progress, detail, patches, &flush);
}

// The same file (size and digest) in a source's catalogue, under any path.
const OfferedFile* _same_file(const Catalogue& catalogue, const OfferedFile& file)
{
    for (const OfferedProduct& product : catalogue.products)
        for (const OfferedComponent& component : product.components)
            for (const OfferedFile& offered : component.files)
                if (offered.sha256 == file.sha256 && offered.size == file.size)
                    return &offered;
    return nullptr;
}

// After a file could not be had from its source: the sources after it in the
// request, in order, that offer the same file (their catalogues read and
// checked now when need be). A mirror that holds only part of a catalogue,
// or holds a damaged file, sends the relay on to the next one this way.
NIMRELAY_Status _fetch_elsewhere(NIMRELAY_Context* context, Request& request, const LoadedSource* failed,
                                 AcceptedVersions& accepted, bool& acceptedChanged, int packages,
                                 const OfferedFile& file, const std::string& target,
                                 const std::function<void(uint64_t)>& progress, Staging& staging,
                                 fdio::StagedFlush& flush, NIMRELAY_Status status)
{
    bool after = false;
    std::optional<TrustedKeys> keys;
    for (size_t s = 0; s < request.sources.size(); ++s) {
        LoadedSource& source = request.sources[s];
        if (&source == failed) {
            after = true;
            continue;
        }
        if (!after)
            continue;
        if (!source.catalogue && source.failed > 0) {
            if (!keys) {
                keys = loadTrustedKeys();
                request.ignored.insert(request.ignored.end(), keys->ignored.begin(), keys->ignored.end());
            }
            std::string detail;
            source.failed = _load_catalogue(context, source, request.repository, *keys, accepted, detail);
            if (source.failed <= 0)
                request.failures.push_back(_describe_failure(s, source, source.failed, detail));
        }
        const OfferedFile* same = source.catalogue ? _same_file(*source.catalogue, file) : nullptr;
        if (!same)
            continue;
        // Another process may have accepted a newer catalogue meanwhile.
        if (source.identity) {
            std::string ignored;
            if (judgeVersion(accepted, *source.identity, &ignored) <= 0)
                continue;
            acceptedChanged = recordVersion(accepted, *source.identity) || acceptedChanged;
        }
        status = _fetch_verified(*source.transport, packages, *same, target, progress, staging, target,
                                 request.downloadFailure, flush);
        if (status > 0 || status == NIMRELAY_E_REPOSITORY_WRITE)
            return status;
        staging.dropLast();
    }
    return status;
}

// A file fetched into the download's transfer area before the lock.
struct StagedFile {
    std::string name;  // in the area
    std::string sha256;
    uint64_t size = 0;
};

// What the fetching before the lock leaves for the commit under it.
struct Prefetched {
    TransferArea area;
    Verifying verifying;
    std::unique_ptr<fdio::StagedFlush> flush;  // the area's files, written first, then made durable together
    std::map<std::string, StagedFile> staged;  // by the name in packages
    uint64_t total = 0, finished = 0;
    bool begun = false;      // the download's begin event went out
    bool announced = false;  // and each file's download event, as it was fetched or found
};

// Catalogues of the request's sources that selection did not need, read
// when a file must come from another mirror.
class MirrorCatalogues {
public:
    MirrorCatalogues(NIMRELAY_Context* context, Request& request, const AcceptedVersions& accepted)
        : m_context(context), m_request(request), m_accepted(accepted)
    {}

    const Catalogue* of(size_t s)
    {
        LoadedSource& source = m_request.sources[s];
        if (!source.catalogue && source.failed > 0) {
            if (!m_keys) {
                m_keys = loadTrustedKeys();
                m_request.ignored.insert(m_request.ignored.end(), m_keys->ignored.begin(), m_keys->ignored.end());
            }
            std::string detail;
            source.failed = _load_catalogue(m_context, source, m_request.repository, *m_keys, m_accepted, detail);
            if (source.failed <= 0)
                m_request.failures.push_back(_describe_failure(s, source, source.failed, detail));
        }
        return source.catalogue.get();
    }

private:
    NIMRELAY_Context* m_context;
    Request& m_request;
    const AcceptedVersions& m_accepted;
    std::optional<TrustedKeys> m_keys;
};

// Failures that say nothing about the source: another mirror would not help.
bool _local_failure(NIMRELAY_Status status)
{
    return status == NIMRELAY_E_REPOSITORY_WRITE || status == NIMRELAY_E_MEMORY || status == NIMRELAY_E_FAILED;
}

// Fetches one file into the area from its product's source or, when that
// source fails there (too slow, cut off, wrong bytes, ...), from the sources
// after it, in order, that list the same file; a failed source is left for
// the rest of the download. The first failure is the answer when no source
// serves the file.
NIMRELAY_Status _stage_file(NIMRELAY_Context* context, Request& request, MirrorCatalogues& mirrors,
                            const SelectedProduct& product, const OfferedFile& file, const std::string& stored,
                            const PatchSources* patches, Prefetched& prefetched)
{
    NIMRELAY_Status first = NIMRELAY_OK;
    std::string firstDetail;
    const uint64_t base = prefetched.finished;
    uint64_t best = 0;
    for (size_t s = static_cast<size_t>(product.source - request.sources.data()); s < request.sources.size(); ++s) {
        LoadedSource& source = request.sources[s];
        auto left = request.abandoned.find(&source);
        if (left != request.abandoned.end()) {
            if (first > 0 && &source == product.source) {
                first = left->second.first;
                firstDetail = left->second.second;
            }
            continue;
        }
        const OfferedFile* offered = &file;
        if (&source != product.source) {
            const Catalogue* catalogue = mirrors.of(s);
            offered = catalogue ? _same_file(*catalogue, file) : nullptr;
            if (!offered)
                continue;
        }
        std::string name;
        Fd fd = createTemporary(prefetched.area.folder(), baseName(stored), name);
        if (!fd.valid())
            return NIMRELAY_E_REPOSITORY_WRITE;
        uint64_t attempt = 0;
        std::string detail;
        NIMRELAY_Status status = _fetch_into(
            *source.transport, prefetched.area.folder(), fd.get(), *offered,
            [&](uint64_t bytes) {
                attempt += bytes;
                if (attempt <= best)
                    return;
                best = attempt;
                prefetched.finished = base + std::min(best, file.size);
                _emit(context, NIMRELAY_EVENT_PROGRESS, &stored, prefetched.total, prefetched.finished);
            },
            detail, &source == product.source ? patches : nullptr, prefetched.flush.get());
        if (status > 0) {
            prefetched.staged[stored] = StagedFile{name, file.sha256, file.size};
            prefetched.finished = base + file.size;
            if (&source != product.source &&
                std::find(request.mirrorsUsed.begin(), request.mirrorsUsed.end(), &source) == request.mirrorsUsed.end())
                request.mirrorsUsed.push_back(&source);
            return status;
        }
        ::unlinkat(prefetched.area.folder(), name.c_str(), 0);
        if (_local_failure(status)) {
            request.downloadFailure = detail;
            return status;
        }
        request.abandoned[&source] = {status, detail};
        request.failures.push_back(_describe_failure(s, source, status, detail));
        if (first > 0) {
            first = status;
            firstDetail = detail;
        }
    }
    request.downloadFailure = firstDetail;
    return first > 0 ? NIMRELAY_E_NOT_OFFERED : first;
}

// Waits until every file given to `flush` is on disk.
NIMRELAY_Status _flush_all(fdio::StagedFlush& flush)
{
    size_t failed = 0;
    int err = 0;
    return flush.FlushAll(0, failed, err) ? NIMRELAY_OK : NIMRELAY_E_REPOSITORY_WRITE;
}

// Fetches, without the repository's lock, every selected file that the
// repository does not hold now into the download's own transfer area; the
// commit under the lock then moves them into packages. Without an area (the
// repository cannot take one) the commit fetches under the lock as before.
NIMRELAY_Status _prefetch(NIMRELAY_Context* context, Repository& repository, Request& request,
                          MirrorCatalogues& mirrors, Prefetched& prefetched)
{
    for (const SelectedProduct& product : request.selected)
        for (const OfferedComponent* component : product.components)
            for (const OfferedFile& file : component->files)
                prefetched.total += file.size;
    prefetched.verifying.known = readStoredIdentities(repository.folder());
    prefetched.verifying.trustRecord = _option(context, NIMRELAY_OPTION_FULL_VERIFY, 0) == 0;
    prefetched.verifying.now = wallClockNs();
    Index current;
    NIMRELAY_Status status = repository.loadIndex(current);
    if (status <= 0)
        return status;
    _emit(context, NIMRELAY_EVENT_DOWNLOADBEGIN, nullptr, prefetched.total, 0);
    prefetched.begun = true;
    if (prefetched.area.claim(repository.folder()) <= 0)
        return NIMRELAY_OK;
    prefetched.flush = std::make_unique<fdio::StagedFlush>(prefetched.area.folder(), fdio::FlushBatchSize());
    std::unordered_set<std::string> recorded;
    for (const IndexEntry& entry : current)
        recorded.insert(entry.files.begin(), entry.files.end());
    IndexBook book(std::move(current));
    Fd packages = openFolderBeneath(repository.folder(), kPackagesName);
    DeltaOptions delta = _delta_options(context);
    PatchInputs inputs;
    std::unordered_set<std::string> seen;
    prefetched.announced = true;
    for (const SelectedProduct& product : request.selected) {
        for (const OfferedComponent* component : product.components) {
            for (const OfferedFile& file : component->files) {
                std::string name = baseName(file.path);
                std::string stored = std::string(kPackagesName) + "/" + name;
                if (!seen.insert(stored).second) {
                    _emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, file.size, file.size);
                    continue;
                }
                IndexEntry entry;
                entry.entity = component->entity;
                std::string target = name;
                status = packages.valid()
                             ? _place_file(packages.get(), file, entry, book, recorded, target, prefetched.verifying)
                             : NIMRELAY_E_NOT_IN_REPOSITORY;
                if (status > 0) {
                    prefetched.finished += file.size;
                    _emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, file.size, file.size);
                }
                if (status != NIMRELAY_E_NOT_IN_REPOSITORY)
                    continue;  // there already, or a clash that the commit reports
                std::unique_ptr<PatchSources> patches =
                    packages.valid() ? _patch_sources(repository.folder(), packages.get(), *product.source->catalogue,
                                                      file, name, recorded, delta, inputs)
                                     : nullptr;
                status = _stage_file(context, request, mirrors, product, file, stored, patches.get(), prefetched);
                if (status <= 0)
                    return status;
                _emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, file.size, file.size);
            }
        }
    }
    return _flush_all(*prefetched.flush);
}

// The new mirror of a download, from the catalogue of the source of its first
// product: this download's files (by digest, their names in packages now)
// and what the current mirror holds of the files the new index keeps.
// Nothing when the mirror would not change.
std::unique_ptr<StagedMirror> _stage_mirror(const Repository& repository, int packages, const Request& request,
                                            const std::map<std::string, std::string>& fetched, const Index& index,
                                            const std::set<std::string>& replaced, bool& unchanged)
{
    unchanged = true;
    if (request.selected.empty() || request.selected.front().source->text.empty())
        return nullptr;
    const LoadedSource& source = *request.selected.front().source;
    MirrorHoldings holdings;
    holdings.packages = fetched;
    std::optional<CurrentMirror> current = readCurrentMirror(repository.folder());
    if (current) {
        std::vector<std::string> kept;
        const std::string prefix = std::string(kPackagesName) + "/";
        for (const IndexEntry& entry : index)
            for (const std::string& file : entry.files)
                if (file.compare(0, prefix.size(), prefix) == 0 && !replaced.count(file.substr(prefix.size())))
                    kept.push_back(file.substr(prefix.size()));
        addPreviousHoldings(repository.folder(), *current, packages, kept, holdings);
    }
    MirrorPlan plan = planMirror(*source.catalogue, source.text, holdings);
    if (plan.unchanged)
        return nullptr;
    unchanged = false;
    auto staged = std::make_unique<StagedMirror>(repository.folder());
    if (!staged->build(plan, source.text, source.signature, packages, current ? current->folder : ""))
        return nullptr;
    return staged;
}

// What a download answers and from which catalogues: when it is the same as
// the last time and the repository is as that download left it, the
// download has nothing to do again.
std::string _request_digest(const Request& request)
{
    std::string text;
    char buffer[256];
    auto entity = [&](char kind, const NIMRELAY_EntityItem& e, size_t extra) {
        const int n = std::snprintf(
            buffer, sizeof buffer, "%c %d %d %d %d %d %d %llu.%llu.%llu.%llu %zu\n", kind, e.klass, e.type, e.language,
            e.platform, e.region, e.oem, static_cast<unsigned long long>(e.version.major),
            static_cast<unsigned long long>(e.version.minor), static_cast<unsigned long long>(e.version.build),
            static_cast<unsigned long long>(e.version.revision), extra);
        text.append(buffer, static_cast<size_t>(std::max(n, 0)));
    };
    for (const LoadedSource& source : request.sources) {
        text += "S " + source.location.url + "\n";
        if (source.catalogue)
            text += (source.identity ? source.identity->digest : digestOf(source.text)) + " " +
                    digestOf(source.signature) + "\n";
    }
    for (const SelectedProduct& product : request.selected) {
        entity('P', product.entity, static_cast<size_t>(product.source - request.sources.data()));
        for (const OfferedComponent* component : product.components)
            entity('C', component->entity, component->files.size());
    }
    return digestOf(text);
}

// Calls f(file, name) for every file a download takes, in its order.
template <typename F>
bool _each_selected_file(const Request& request, F f)
{
    for (const SelectedProduct& product : request.selected)
        for (const OfferedComponent* component : product.components)
            for (const OfferedFile& file : component->files)
                if (!f(file, baseName(file.path)))
                    return false;
    return true;
}

// Records the repository as a download that found nothing to do leaves it,
// when every file it took is stored under its own name and vouched for by
// the record of verified files (so settled). Only a cache: a failure costs
// the next download its full check.
void _record_settled(const Repository& repository, int packages, const Request& request,
                     const std::unordered_map<std::string, std::string>& storedAs, const Verifying& verifying)
{
    SettledState state;
    state.request = _request_digest(request);
    if (!observeRepository(repository.folder(), verifying.now - kSettleNs, state))
        return;
    std::unordered_set<std::string> distinct;
    const std::string prefix = std::string(kPackagesName) + "/";
    bool first = true;
    const bool complete = _each_selected_file(request, [&](const OfferedFile& file, const std::string& name) {
        auto stored = storedAs.find(prefix + name);
        struct stat info;
        if (stored == storedAs.end() || stored->second != prefix + name ||
            ::fstatat(packages, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            return false;
        FileIdentity id = identityOf(info);
        const std::string* digest = verifying.known.digestOf(name, id);
        if (!digest || *digest != file.sha256 || (!first && id.device != state.device))
            return false;
        state.device = id.device;
        first = false;
        if (distinct.insert(name).second)
            state.finished += file.size;
        state.files.push_back(id);
        return true;
    });
    if (complete)
        writeSettled(repository.folder(), state);
}

// The name in packages of a file of a catalogue, without copying it.
const char* _base_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// True when the repository is as the last download that found nothing to do
// left it, for the same request: then this one has nothing to do either, and
// answers with the events the full check would send. The lock is released
// when it answers nothing.
bool _answer_settled(NIMRELAY_Context* context, Repository& repository, const Request& request)
{
    if (_option(context, NIMRELAY_OPTION_FULL_VERIFY, 0) != 0)
        return false;
    std::optional<SettledState> recorded = readSettled(repository.folder());
    if (!recorded || recorded->request != _request_digest(request))
        return false;
    // Busy: the full check waits for the lock after fetching, as always.
    // Packages is tidied when it changed since the record, which sends this
    // download to the full check anyway.
    if (repository.lock(0, false) <= 0)
        return false;
    SettledState now;
    Fd packages = openFolderBeneath(repository.folder(), kPackagesName);
    bool same = packages.valid() && observeRepository(repository.folder(), INT64_MAX, now) &&
                now.index == recorded->index && now.accepted == recorded->accepted && now.mirror == recorded->mirror &&
                now.watched == recorded->watched;
    uint64_t total = 0;
    std::vector<const char*> names;
    names.reserve(recorded->files.size());
    for (const SelectedProduct& product : request.selected)
        for (const OfferedComponent* component : product.components)
            for (const OfferedFile& file : component->files) {
                names.push_back(_base_of(file.path));
                total += file.size;
            }
    if (!same || !sameIdentities(packages.get(), names, recorded->files)) {
        repository.unlock();
        return false;
    }
    _emit(context, NIMRELAY_EVENT_DOWNLOADBEGIN, nullptr, total, 0);
    std::string stored;
    for (const SelectedProduct& product : request.selected)
        for (const OfferedComponent* component : product.components)
            for (const OfferedFile& file : component->files) {
                stored.assign(kPackagesName).append("/").append(_base_of(file.path));
                _emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, file.size, file.size);
            }
    for (const LoadedSource& source : request.sources)
        if (source.fresh)
            writeCachedCatalogue(repository.folder(), source.location.url, *source.fresh);
    _emit(context, NIMRELAY_EVENT_DOWNLOADEND, nullptr, total, recorded->finished);
    return true;
}

// Fetches and verifies every selected file, then commits them all with the
// new index; on any failure the repository stays as it was.
NIMRELAY_Status _download(NIMRELAY_Context* context, Repository& repository, Request& request, Prefetched& prefetched)
{
    Index current;
    NIMRELAY_Status status = repository.loadIndex(current);
    if (status <= 0)
        return status;
    AcceptedVersions accepted;
    status = repository.loadAccepted(accepted);
    if (status <= 0)
        return status;
    bool acceptedChanged = false;
    for (const LoadedSource& source : request.sources) {
        if (!source.catalogue || !source.identity)
            continue;
        // Another process may have accepted a newer catalogue meanwhile.
        status = judgeVersion(accepted, *source.identity, &request.downloadFailure);
        if (status <= 0)
            return status;
        acceptedChanged = recordVersion(accepted, *source.identity) || acceptedChanged;
    }
    Fd packages;
    status = repository.packages(packages);
    if (status <= 0)
        return status;

    const uint64_t total = prefetched.total;
    std::unordered_set<std::string> recorded;  // files that server.ini names now
    for (const IndexEntry& entry : current)
        recorded.insert(entry.files.begin(), entry.files.end());
    const std::string indexBefore = formatIndex(current);
    IndexBook book(std::move(current));
    Staging staging(packages.get());
    fdio::StagedFlush flush(packages.get(), fdio::FlushBatchSize());
    DeltaOptions delta = _delta_options(context);
    PatchInputs inputs;
    std::map<std::string, std::string> forMirror;           // this download's files: digest -> name in packages now
    std::set<std::string> fetchedNames;                     // final names in packages of the files fetched now
    std::unordered_map<std::string, std::string> storedAs;  // this request's files by source name
    uint64_t& finished = prefetched.finished;  // files there before and fetched before the lock count already
    for (const SelectedProduct& product : request.selected) {
        for (const OfferedComponent* component : product.components) {
            IndexEntry entry;
            entry.entity = component->entity;
            for (const OfferedFile& file : component->files) {
                std::string name = baseName(file.path);
                std::string stored = std::string(kPackagesName) + "/" + name;
                auto done = storedAs.find(stored);
                if (done == storedAs.end()) {
                    std::string target = name;
                    status = _place_file(packages.get(), file, entry, book, recorded, target, prefetched.verifying);
                    bool fetched = status == NIMRELAY_E_NOT_IN_REPOSITORY;
                    auto progress = [&](uint64_t bytes) {
                        finished += bytes;
                        _emit(context, NIMRELAY_EVENT_PROGRESS, &stored, total, finished);
                    };
                    auto staged = prefetched.staged.find(stored);
                    if (fetched && staged != prefetched.staged.end() && staged->second.sha256 == file.sha256 &&
                        staged->second.size == file.size) {
                        std::string moved;
                        status = prefetched.area.moveInto(staged->second.name, packages.get(), target, moved)
                                     ? NIMRELAY_OK
                                     : NIMRELAY_E_REPOSITORY_WRITE;
                        if (status > 0)
                            staging.add(moved, target);
                        prefetched.staged.erase(staged);
                    } else if (fetched) {
                        // Not fetched before the lock, or changed since.
                        std::unique_ptr<PatchSources> patches =
                            _patch_sources(repository.folder(), packages.get(), *product.source->catalogue, file, name,
                                           recorded, delta, inputs);
                        // A source left before the lock is not asked again under it.
                        auto left = request.abandoned.find(product.source);
                        if (left == request.abandoned.end())
                            status = _fetch_verified(*product.source->transport, packages.get(), file, target, progress,
                                                     staging, target, request.downloadFailure, flush, patches.get());
                        else
                            status = left->second.first;
                        if (status <= 0 && status != NIMRELAY_E_REPOSITORY_WRITE) {
                            if (left == request.abandoned.end())
                                staging.dropLast();
                            status = _fetch_elsewhere(context, request, product.source, accepted, acceptedChanged,
                                                      packages.get(), file, target, progress, staging, flush, status);
                        }
                    }
                    if (status <= 0)
                        break;
                    if (fetched) {
                        forMirror[file.sha256] = staging.files().back().first;
                        fetchedNames.insert(target);
                    } else {
                        forMirror[file.sha256] = target;
                    }
                    done = storedAs.emplace(stored, std::string(kPackagesName) + "/" + target).first;
                }
                if (!prefetched.announced)
                    _emit(context, NIMRELAY_EVENT_DOWNLOAD, &stored, file.size, file.size);
                entry.files.push_back(done->second);
            }
            if (status <= 0)
                break;
            book.record(std::move(entry));
        }
        if (status <= 0)
            break;
        IndexEntry entry;
        entry.product = true;
        entry.entity = product.entity;
        book.record(std::move(entry));
    }
    std::vector<std::string> dropped = book.dropped();
    if (status > 0)
        status = _flush_all(flush);
    if (status > 0 && !_keep_bases(packages.get(), dropped, delta.keepCount, staging))
        status = NIMRELAY_E_REPOSITORY_WRITE;
    // A mirror that cannot be made costs the site its mirror, not the download.
    bool mirrorUnchanged = false;
    std::unique_ptr<StagedMirror> mirror = status > 0 ? _stage_mirror(repository, packages.get(), request, forMirror,
                                                                      book.index(), fetchedNames, mirrorUnchanged)
                                                      : nullptr;
    const bool nothingToDo = status > 0 && staging.files().empty() && dropped.empty() && !acceptedChanged &&
                             mirrorUnchanged && formatIndex(book.index()) == indexBefore;
    if (status > 0) {
        status = repository.commit(
            staging.files(), book.index(), acceptedChanged ? &accepted : nullptr, dropped,
            [&](const std::string& file, bool removed) {
                _emit(context, NIMRELAY_EVENT_REMOVEBEGIN, &file, 0, 0);
                if (!removed)
                    _emit(context, NIMRELAY_EVENT_REMOVEFAILED, &file, 0, 0);
            },
            mirror ? mirror->name() : "");
        staging.committed();
        // A journal may name it: the next lock holder removes it if unused.
        if (mirror)
            mirror->keep();
        // Only a catalogue whose download went through is remembered; a
        // failure to remember it costs a full fetch next time, nothing else.
        if (status > 0)
            for (const LoadedSource& source : request.sources)
                if (source.fresh)
                    writeCachedCatalogue(repository.folder(), source.location.url, *source.fresh);
    }
    // What was verified now spares the next download reading it again; a
    // record that cannot be written costs that reading, nothing else.
    if (status > 0 && prefetched.verifying.known.changed()) {
        const std::string prefix = std::string(kPackagesName) + "/";
        std::unordered_set<std::string> kept;
        for (const IndexEntry& entry : book.index())
            for (const std::string& file : entry.files)
                if (file.compare(0, prefix.size(), prefix) == 0)
                    kept.insert(file.substr(prefix.size()));
        writeStoredIdentities(repository.folder(), prefetched.verifying.known, kept);
    }
    if (status > 0 && nothingToDo && prefetched.verifying.trustRecord)
        _record_settled(repository, packages.get(), request, storedAs, prefetched.verifying);
    return status;
}

// Fetches what the repository lacks before the lock, then takes the lock to
// check and commit: a slow source never holds up another operation.
NIMRELAY_Status _transfer(NIMRELAY_Context* context, Repository& repository, Request& request,
                          const AcceptedVersions& accepted)
{
    NIMRELAY_Status status = repository.open(true);
    if (status <= 0)
        return status;
    MirrorCatalogues mirrors(context, request, accepted);
    Prefetched prefetched;
    status = _prefetch(context, repository, request, mirrors, prefetched);
    if (status > 0)
        status = repository.lock(_lock_wait(context));
    if (status > 0)
        status = _download(context, repository, request, prefetched);
    if (prefetched.begun)
        _emit(context, NIMRELAY_EVENT_DOWNLOADEND, nullptr, prefetched.total, prefetched.finished);
    return status;
}

// Names, in the status message, the sources that failed and, on success,
// the ones that served; requests from local folders alone keep the plain
// message unless one of them failed.
void _report_sources(const Request& request, NIMRELAY_Status status)
{
    std::string detail;
    auto add = [&](const std::string& part) {
        if (!part.empty())
            detail += (detail.empty() ? "" : "; ") + part;
    };
    if (status <= 0)
        add(request.downloadFailure);
    bool network = !request.failures.empty();
    std::vector<const LoadedSource*> used;
    for (const SelectedProduct& product : request.selected) {
        network = network || product.source->transport->requiresSignature();
        if (!request.abandoned.count(product.source) &&
            std::find(used.begin(), used.end(), product.source) == used.end())
            used.push_back(product.source);
    }
    for (const LoadedSource* mirror : request.mirrorsUsed)
        if (std::find(used.begin(), used.end(), mirror) == used.end())
            used.push_back(mirror);
    if (status > 0 && network) {
        std::string from = "from";
        for (const LoadedSource* source : used)
            from += " " + source->location.url;
        add(from);
    }
    if (!request.failures.empty()) {
        std::string failed = status > 0 ? "passed over " : "";
        for (size_t i = 0; i < request.failures.size(); ++i)
            failed += (i ? ", " : "") + request.failures[i];
        add(failed);
    }
    if (!request.ignored.empty()) {
        std::string ignored = "ignored";
        for (size_t i = 0; i < request.ignored.size(); ++i)
            ignored += (i ? ", " : " ") + request.ignored[i];
        add(ignored);
    }
    if (!detail.empty())
        setStatusDetail(status, detail);
}

// The repository stores files by name: the files a download takes from
// several catalogues must agree wherever their names do.
NIMRELAY_Status _files_agree(Request& request)
{
    std::unordered_map<std::string, const OfferedFile*> byName;
    for (const SelectedProduct& product : request.selected)
        for (const OfferedComponent* component : product.components)
            for (const OfferedFile& file : component->files) {
                auto known = byName.emplace(baseName(file.path), &file);
                if (!known.second &&
                    (known.first->second->size != file.size || known.first->second->sha256 != file.sha256)) {
                    request.downloadFailure = "two sources offer different files named " + known.first->first;
                    return NIMRELAY_E_NAME_COLLISION;
                }
            }
    return NIMRELAY_OK;
}

// An extra CA file that https sources would use but that is not safe to trust.
void _note_ca_file(Request& request, const TransferOptions& options)
{
    for (const LoadedSource& source : request.sources)
        if (source.location.folder.empty() && isHttpsUrl(source.location.url)) {
            if (std::optional<std::string> problem =
                    fileTrustProblem(networkSettingsFromEnvironment(options).extraCaFile))
                request.ignored.push_back(*problem);
            return;
        }
}

// What a request covers; with download, also copied into the repository.
NIMRELAY_Status _answer(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                        const NIMRELAY_Source* sources, long sourceCount, NIMRELAY_Information** information,
                        bool withDownload)
{
    return _guarded([&]() -> NIMRELAY_Status {
        if (!context || !information)
            return NIMRELAY_E_ARGUMENT;
        *information = nullptr;
        clearStatusDetail();
        Request request;
        NIMRELAY_Status status = _locate_sources(sources, sourceCount, _transfer_options(context), request.sources);
        if (status <= 0)
            return status;
        _note_ca_file(request, _transfer_options(context));
        // Reading needs no lock: every record is replaced by a rename.
        Repository repository(context->repository);
        AcceptedVersions accepted;
        status = repository.open(false);
        if (status > 0)
            request.repository = repository.folder();
        if (status > 0)
            status = repository.loadAccepted(accepted, !withDownload);
        else if (status == NIMRELAY_E_NOT_REPOSITORY)
            status = NIMRELAY_OK;
        if (status > 0)
            status = _select(context, products, count, accepted, request);
        // A request answered as before on a repository left as it was then has nothing to do.
        const bool settled =
            status > 0 && withDownload && request.repository >= 0 && _answer_settled(context, repository, request);
        if (status > 0 && withDownload && !settled)
            status = _files_agree(request);
        if (status > 0 && withDownload && !settled)
            status = _transfer(context, repository, request, accepted);
        if (status > 0)
            *information = _to_information(request.selected);
        _report_sources(request, status);
        return status;
    });
}

// Copies one repository file into the destination folder under a temporary
// name and renames it over the final name, so that no link there is followed.
NIMRELAY_Status _export_file(int repository, const std::string& file, int destination)
{
    OpenError error;
    Fd in = openRegularBeneath(repository, file, UINT64_MAX, error);
    if (!in.valid())
        return error == OpenError::kUnsafe ? NIMRELAY_E_UNSAFE_REPOSITORY : NIMRELAY_E_NOT_IN_REPOSITORY;
    std::string name = sourceName(baseName(file));
    std::string temporary;
    Fd out = createTemporary(destination, name, temporary);
    if (!out.valid())
        return NIMRELAY_E_DESTINATION;
    char buffer[64 * 1024];
    ssize_t n = 0;
    bool good = true;
    while (good && (n = fdio::ReadSome(in.get(), buffer, sizeof buffer)) > 0)
        good = fdio::WriteAll(out.get(), buffer, static_cast<size_t>(n));
    if (good && n == 0 && ::fsync(out.get()) == 0 &&
        ::renameat(destination, temporary.c_str(), destination, name.c_str()) == 0)
        return NIMRELAY_OK;
    ::unlinkat(destination, temporary.c_str(), 0);
    return NIMRELAY_E_DESTINATION;
}

bool _is_removable_package(const std::string& name)
{
    auto endsWith = [&](const std::string& tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.size() > 10 && endsWith(".zip") && !endsWith("_merged.zip");
}

const char* const kEmptyIndex = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";

std::optional<std::string> _repository_path(const wchar_t* wide)
{
    std::optional<std::string> path = narrow(wide);
    if (!path || path->empty())
        return std::nullopt;
    while (path->size() > 1 && path->back() == '/')
        path->pop_back();
    return path;
}

}  // namespace

extern "C" {

NIMRELAY_Status NIMRELAY_Startup(int)
{
    _started = true;
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_Shutdown(void)
{
    return _started.exchange(false) ? NIMRELAY_OK : NIMRELAY_E_NOT_STARTED;
}

NIMRELAY_Status NIMRELAY_GetVersion(NIM_Version* version)
{
    if (!version)
        return NIMRELAY_E_ARGUMENT;
    *version = {1, 0, 0, 0};
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_CreateContext(NIMRELAY_Context** out, const wchar_t* repositoryPath)
{
    return _guarded([&]() -> NIMRELAY_Status {
        if (!out)
            return NIMRELAY_E_ARGUMENT;
        *out = nullptr;
        if (!_started)
            return NIMRELAY_E_NOT_STARTED;
        std::optional<std::string> path = _repository_path(repositoryPath);
        if (!path)
            return NIMRELAY_E_ARGUMENT;
        // The folder is made by the first download, never by a listing.
        if (!canMakeFolders(*path))
            return NIMRELAY_E_REPOSITORY;
        auto* context = new NIMRELAY_Context;
        context->repository = *path;
        *out = context;
        return NIMRELAY_OK;
    });
}

void NIMRELAY_DestroyContext(NIMRELAY_Context* context)
{
    delete context;
}

NIMRELAY_Status NIMRELAY_SetOption(NIMRELAY_Context* context, int id, long value)
{
    return _guarded([&]() -> NIMRELAY_Status {
        if (!context)
            return NIMRELAY_E_ARGUMENT;
        context->options[id] = value;
        return NIMRELAY_OK;
    });
}

NIMRELAY_Status NIMRELAY_SetStringOption(NIMRELAY_Context* context, int id, const wchar_t* value)
{
    return _guarded([&]() -> NIMRELAY_Status {
        if (!context || !value)
            return NIMRELAY_E_ARGUMENT;
        context->stringOptions[id] = value;
        return NIMRELAY_OK;
    });
}

NIMRELAY_Status NIMRELAY_GetOption(const NIMRELAY_Context* context, int id, long* value)
{
    if (!context || !value)
        return NIMRELAY_E_ARGUMENT;
    auto found = context->options.find(id);
    if (found == context->options.end())
        return NIMRELAY_E_FAILED;
    *value = found->second;
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_GetStringOption(const NIMRELAY_Context* context, int id, wchar_t* buffer, size_t size)
{
    if (!context || !buffer || size == 0)
        return NIMRELAY_E_ARGUMENT;
    auto found = context->stringOptions.find(id);
    if (found == context->stringOptions.end())
        return NIMRELAY_E_FAILED;
    copyCut(buffer, size, found->second);
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_SubscribeEvent(NIMRELAY_Context* context, int type, NIMRELAY_EventCallback callback,
                                        void* user)
{
    if (!context || type < 0 || type >= NIMRELAY_EVENT_COUNT)
        return NIMRELAY_E_ARGUMENT;
    context->subscriptions[type] = {callback, user};
    return NIMRELAY_OK;
}

NIMRELAY_Status NIMRELAY_GetInformation(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                                        const NIMRELAY_Source* sources, long sourceCount,
                                        NIMRELAY_Information** information)
{
    return _answer(context, products, count, sources, sourceCount, information, false);
}

NIMRELAY_Status NIMRELAY_Duplicate(NIMRELAY_Context* context, const NIMRELAY_Product* products, long count,
                                   const NIMRELAY_Source* sources, long sourceCount, NIMRELAY_Information** information)
{
    return _answer(context, products, count, sources, sourceCount, information, true);
}

NIMRELAY_Status NIMRELAY_ExportComponent(NIMRELAY_Context* context, const NIMRELAY_EntityItem* component,
                                         const wchar_t* destinationDirectory)
{
    return _guarded([&]() -> NIMRELAY_Status {
        std::optional<std::string> destination = narrow(destinationDirectory);
        if (!context || !component || !destination || destination->empty())
            return NIMRELAY_E_ARGUMENT;
        Repository repository(context->repository);
        NIMRELAY_Status status = repository.open(false);
        if (status <= 0)
            return status == NIMRELAY_E_NOT_REPOSITORY ? NIMRELAY_E_NOT_IN_REPOSITORY : status;
        status = repository.lock(_lock_wait(context));
        if (status <= 0)
            return status;
        Index index;
        status = repository.loadIndex(index);
        if (status <= 0)
            return status;
        for (const IndexEntry& entry : index) {
            if (entry.product || !matches(*component, entry.entity))
                continue;
            if (!makeFolders(*destination))
                return NIMRELAY_E_DESTINATION;
            Fd folder = openFolder(*destination);
            if (!folder.valid())
                return NIMRELAY_E_DESTINATION;
            for (const std::string& file : entry.files) {
                status = _export_file(repository.folder(), file, folder.get());
                if (status <= 0)
                    return status;
            }
            return NIMRELAY_OK;
        }
        return NIMRELAY_E_NOT_IN_REPOSITORY;
    });
}

void NIMRELAY_DestroyData(NIMRELAY_Information* information)
{
    _destroy_information(information);
}

NIMRELAY_Status NIMRELAY_RemovePackages(const wchar_t* repositoryPath, NIMRELAY_KeepPackage keep, void* user)
{
    return _guarded([&]() -> NIMRELAY_Status {
        std::optional<std::string> path = _repository_path(repositoryPath);
        if (!path)
            return NIMRELAY_E_NOT_REPOSITORY;
        Repository repository(*path);
        NIMRELAY_Status status = repository.open(false);
        Index ignored;
        if (status > 0)
            status = repository.loadIndex(ignored, true);
        if (status == NIMRELAY_E_INDEX)
            status = NIMRELAY_OK;  // a malformed record is what gets replaced
        if (status <= 0)
            return status;
        status = repository.lock(kDefaultLockWaitMs);
        if (status <= 0)
            return status;
        return repository.removePackages(kEmptyIndex, [&](const std::string& name) {
            std::wstring wide = widen(name);
            return _is_removable_package(name) && (!keep || !keep(wide.c_str(), user));
        });
    });
}
}
