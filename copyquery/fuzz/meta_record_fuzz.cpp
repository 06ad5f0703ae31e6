// The meta record reader: the plain parser and the file reader must agree on
// any content, and a valid record must be exactly what the writer produces.
#include "copy_dedup_internal.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The folder goes when the process exits, which is how the fuzzer ends.
const std::string& _meta_path()
{
    static const testsupport::TempDir dir("meta-fuzz.");
    static const std::string path = dir / "record.meta";
    return path;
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

    if (!testsupport::WriteFile(_meta_path(), std::string(reinterpret_cast<const char*>(data), size)))
        abort();
    int64_t fromFile = 0;
    if (read_meta_file(_meta_path().c_str(), &fromFile) != valid || (valid && fromFile != t))
        abort();
    return 0;
}
