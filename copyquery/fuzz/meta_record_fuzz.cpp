// The meta record reader: the plain parser and the file reader must agree on
// any content, and a valid record must be exactly what the writer produces.
#include "copy_dedup_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string _dir;

void _remove_dir()
{
    unlink((_dir + "/record.meta").c_str());
    rmdir(_dir.c_str());
}

const std::string& _meta_path()
{
    static const std::string path = [] {
        char templ[] = "/tmp/meta-fuzz.XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        _dir = templ;
        atexit(_remove_dir);
        return _dir + "/record.meta";
    }();
    return path;
}

void _write_file(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int64_t t = 0;
    int valid = parse_meta_file(data, size, &t);
    if (valid) {
        unsigned char rec[COPYQUERY_META_RECORD_LEN];
        encode_meta_record(t, rec);
        if (memcmp(rec, data, sizeof rec) != 0)
            abort();
        (void)get_elapsed_time_in_minute(t);
    }

    _write_file(_meta_path(), data, size);
    int64_t fromFile = 0;
    if (read_meta_file(_meta_path().c_str(), &fromFile) != valid || (valid && fromFile != t))
        abort();
    return 0;
}
