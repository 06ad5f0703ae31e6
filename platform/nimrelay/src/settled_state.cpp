/*
 * Keeps the settled record as a line-based text. formatSettled writes a header, the request,
 * index, accepted and mirror words, the watched entries, the finished byte count and one identity
 * line per stored file. parseSettled reads exactly that layout back through Reader and drops the
 * whole record on any deviation. observeRepository fills the fields that depend on the repository
 * from what is on disk now, and sameIdentities compares the files' stat identities against a
 * recorded list on a few threads. writeSettled renames a finished temporary over the old record,
 * so a reader never sees half of one.
 */
#include "settled_state.h"

#include "catalogue.h"
#include "digest.h"
#include "fd.h"
#include "index.h"
#include "mirror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace nimrelay {

const char* const kSettledName = "settled.txt";

namespace {

// The first line of every record; parseSettled refuses any text that does not begin with it.
const char* const kHeader = "nimrelay settled 1\n";
// The largest record read back is 256 MiB (256 << 20 bytes); observeRepository uses the same cap
// for the records it digests.
constexpr uint64_t kRecordCap = 256ull << 20;

// Walks the record text once from front to back. Each method consumes what it matched and returns
// false on a mismatch, after which the caller drops the whole record, so a partly consumed
// position never matters.
class Reader {
public:
    explicit Reader(const std::string& text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    bool literal(const char* text)
    {
        for (; *text; ++text, ++m_at)
            if (m_at == m_end || *m_at != *text)
                return false;
        return true;
    }
    // A number, then the separator.
    bool number(uint64_t& value, char separator)
    {
        // At most 19 digits are taken, so the value stays below 10^19 and cannot wrap a uint64_t;
        // a 20th digit then fails the separator check.
        const char* start = m_at;
        value = 0;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9' && m_at - start < 19)
            value = value * 10 + static_cast<uint64_t>(*m_at++ - '0');
        // Needs at least one digit and the separator right after it, which is consumed: "12 " with
        // ' ' gives 12, while " 12" fails, and so does "12" at the end of the text.
        return m_at != start && m_at < m_end && *m_at++ == separator;
    }
    bool time(int64_t& value, char separator)
    {
        // Times are stored as unsigned decimals, as _append_identity writes them, and are cast
        // back here.
        uint64_t read = 0;
        if (!number(read, separator))
            return false;
        value = static_cast<int64_t>(read);
        return true;
    }
    // The rest of the line, which must not be empty.
    bool word(std::string& value)
    {
        // Takes characters up to the newline; a blank inside the line fails, and the newline
        // itself is consumed.
        const char* start = m_at;
        while (m_at < m_end && *m_at != '\n' && *m_at != ' ')
            ++m_at;
        if (m_at == start || m_at == m_end || *m_at != '\n')
            return false;
        value.assign(start, m_at++);
        return true;
    }
    bool identity(FileIdentity& id, char last)
    {
        // The order is inode, size, modified, changed, matching _append_identity; the device is
        // read separately.
        return number(id.inode, ' ') && number(id.size, ' ') && time(id.modifiedNs, ' ') && time(id.changedNs, last);
    }
    bool done() const { return m_at == m_end; }

private:
    const char* m_at;
    const char* m_end;
};

bool _digest_or_none(const std::string& value)
{
    return value == "-" || isDigestText(value);
}

bool _plain_path(const std::string& path)
{
    // A watched path must fit in one word because word() stops at a blank or newline; it must also
    // be relative and free of "..".
    return !path.empty() && path.find_first_of(" \n") == std::string::npos && path.find("..") == std::string::npos &&
           path[0] != '/';
}

void _append(std::string& out, uint64_t value, char separator)
{
    // 24 characters hold the 20 digits of the largest uint64_t, the separator and snprintf's
    // terminating null.
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%llu%c", static_cast<unsigned long long>(value), separator);
    out.append(buffer, static_cast<size_t>(n));
}

void _append_identity(std::string& out, const FileIdentity& id, char last)
{
    _append(out, id.inode, ' ');
    _append(out, id.size, ' ');
    // Negative times would wrap here; observeRepository refuses to record them.
    _append(out, static_cast<uint64_t>(id.modifiedNs), ' ');
    _append(out, static_cast<uint64_t>(id.changedNs), last);
}

}  // namespace

bool SettledState::operator==(const SettledState& other) const
{
    return request == other.request && index == other.index && accepted == other.accepted && mirror == other.mirror &&
           watched == other.watched && finished == other.finished && device == other.device && files == other.files;
}

std::string formatSettled(const SettledState& state)
{
    // Layout: header, four named lines, "watch N" with N lines of device, identity and path,
    // "finished", then "files N device" and N identity lines without the device.
    std::string out = kHeader;
    // About 48 characters per file line plus room for the fixed lines.
    out.reserve(state.files.size() * 48 + 512);
    out += "request " + state.request + "\nindex " + state.index + "\naccepted " + state.accepted + "\nmirror " +
           state.mirror + "\nwatch ";
    _append(out, state.watched.size(), '\n');
    for (const auto& entry : state.watched) {
        _append(out, entry.second.device, ' ');
        _append_identity(out, entry.second, ' ');
        out += entry.first + "\n";
    }
    out += "finished ";
    _append(out, state.finished, '\n');
    out += "files ";
    _append(out, state.files.size(), ' ');
    // All stored files share one device, which is written once here instead of on each line.
    _append(out, state.device, '\n');
    for (const FileIdentity& id : state.files)
        _append_identity(out, id, '\n');
    return out;
}

std::optional<SettledState> parseSettled(const std::string& text)
{
    Reader in(text);
    SettledState state;
    uint64_t count = 0;
    // Fields are checked in the order formatSettled writes them. The mirror may be any single
    // word; request and index must be digests, and accepted may also be "-".
    if (!in.literal(kHeader) || !in.literal("request ") || !in.word(state.request) || !isDigestText(state.request) ||
        !in.literal("index ") || !in.word(state.index) || !isDigestText(state.index) || !in.literal("accepted ") ||
        !in.word(state.accepted) || !_digest_or_none(state.accepted) || !in.literal("mirror ") ||
        !in.word(state.mirror) || !in.literal("watch ") || !in.number(count, '\n') || count > 16)
        return std::nullopt;
    for (uint64_t i = 0; i < count; ++i) {
        std::pair<std::string, FileIdentity> entry;
        if (!in.number(entry.second.device, ' ') || !in.identity(entry.second, ' ') || !in.word(entry.first) ||
            !_plain_path(entry.first))
            return std::nullopt;
        state.watched.push_back(std::move(entry));
    }
    // Each file line has four numbers of at least one digit, each followed by a separator, so it
    // takes at least 8 characters. An 800-byte text therefore allows at most 100 files, and a
    // larger count is refused before resize allocates.
    if (!in.literal("finished ") || !in.number(state.finished, '\n') || !in.literal("files ") ||
        !in.number(count, ' ') || !in.number(state.device, '\n') || count > text.size() / 8)
        return std::nullopt;
    state.files.resize(count);
    for (FileIdentity& id : state.files) {
        if (!in.identity(id, '\n'))
            return std::nullopt;
        // Every file gets the device from the files line.
        id.device = state.device;
    }
    // Any text after the last file line makes the record invalid.
    if (!in.done())
        return std::nullopt;
    return state;
}

bool observeRepository(int repository, int64_t settledBeforeNs, SettledState& state)
{
    // Stores the record's digest in digest. A file that cannot be opened gives "-" and counts as
    // success only when it is optional and simply missing; a read failure after opening gives
    // false.
    auto digestOfRecord = [&](const char* name, bool optional, std::string& digest) {
        OpenError error;
        Fd fd = openRegularBeneath(repository, name, kRecordCap, error);
        if (!fd.valid()) {
            digest = "-";
            return optional && error == OpenError::kMissing;
        }
        std::optional<std::string> text = readAll(fd.get(), kRecordCap);
        if (text)
            digest = digestOf(*text);
        return text.has_value();
    };
    // The index record must be present; sources.txt may be missing, and then "-" is recorded.
    if (!digestOfRecord(kIndexName, false, state.index) || !digestOfRecord("sources.txt", true, state.accepted))
        return false;
    const std::string mirror = mirrorLinkTarget(repository);
    state.mirror = mirror.empty() ? "-" : mirror;
    state.watched.clear();
    // Packages unchanged as a folder holds no file added since, such as a
    // temporary one left by a crash.
    std::vector<std::string> paths = {kPackagesName};
    // With a mirror, its folder, catalogue and signature are watched as paths relative to the
    // repository.
    if (!mirror.empty())
        paths.insert(paths.end(), {mirror, mirror + "/" + kCatalogueName, mirror + "/" + kSignatureName});
    for (const std::string& path : paths) {
        // A signature that is not there stays noticed: adding it changes the folder.
        struct stat info;
        if (::fstatat(repository, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the catalogue and signature may be missing. A missing packages entry or mirror
            // folder, or any other stat error, means nothing can be recorded.
            if (errno == ENOENT && path != mirror && path != kPackagesName)
                continue;
            return false;
        }
        FileIdentity id = identityOf(info);
        // A time at or after settledBeforeNs could be followed by a change that keeps the same
        // identity, so such an entry is not recorded; negative times are refused too.
        if (id.modifiedNs < 0 || id.changedNs < 0 || id.modifiedNs >= settledBeforeNs ||
            id.changedNs >= settledBeforeNs)
            return false;
        state.watched.emplace_back(path, id);
    }
    return true;
}

bool sameIdentities(int folder, const std::vector<const char*>& names, const std::vector<FileIdentity>& expected,
                    size_t perThread)
{
    if (names.size() != expected.size())
        return false;
    std::atomic<bool> same{true};
    // Stats names[from, to) and clears same at the first file that is missing, not regular or
    // changed. Every range stops early once any thread has cleared same, and relaxed order is
    // enough because the result is read only after the joins.
    auto check = [&](size_t from, size_t to) {
        for (size_t i = from; i < to && same.load(std::memory_order_relaxed); ++i) {
            struct stat info;
            if (::fstatat(folder, names[i], &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                !(identityOf(info) == expected[i]))
                same = false;
        }
    };
    // A look-up costs about a microsecond: threads pay off from thousands.
    const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                             std::max<size_t>(1, names.size() / std::max<size_t>(1, perThread))});
    // Example: 20000 names, perThread 8192 and at least two cores give threads = min(4, cores, 2)
    // = 2 and share = 10000, so one helper takes [10000, 20000) and this thread takes [0, 10000).
    // With no names, share is 0 and only an empty check runs.
    const size_t share = (names.size() + threads - 1) / threads;
    std::vector<std::thread> helpers;
    size_t from = share;
    // When a thread cannot be started, from is the first unclaimed name, so this thread checks
    // every remaining range itself; helpers already started still run and are joined.
    try {
        for (; from < names.size(); from += share)
            helpers.emplace_back(check, from, std::min(names.size(), from + share));
    } catch (const std::system_error&) {
        check(from, names.size());  // the rest on this thread
    }
    // This thread always checks the first share while the helpers run.
    check(0, std::min(share, names.size()));
    for (std::thread& helper : helpers)
        helper.join();
    return same;
}

std::optional<SettledState> readSettled(int repository)
{
    OpenError error;
    // A missing or unopenable record gives nothing, the same as a damaged one.
    Fd fd = openRegularBeneath(repository, kSettledName, kRecordCap, error);
    if (!fd.valid())
        return std::nullopt;
    std::optional<std::string> text = readAll(fd.get(), kRecordCap);
    return text ? parseSettled(*text) : std::nullopt;
}

bool writeSettled(int repository, const SettledState& state)
{
    std::string temporary;
    // The full text goes to a temporary file first, and the rename swaps it in as one step, so the
    // old record stays until the new one is complete.
    if (!writeTemporary(repository, kSettledName, formatSettled(state), temporary))
        return false;
    // If the rename fails, the temporary is unlinked so it is not left beside the record.
    if (::renameat(repository, temporary.c_str(), repository, kSettledName) == 0)
        return true;
    ::unlinkat(repository, temporary.c_str(), 0);
    return false;
}

}  // namespace nimrelay
