// Linked only into the Base64 test variant of the program (kestravonix-setup-base64-win): it
// exports the codec's test-only seam, so that a test program that loads the file can move the
// exported base64_encode and base64_decode to each processor path. The shipped program has no
// such export.
#include "base64_paths.h"
#include "zk_export.h"

// 1 when this processor has path (0 scalar, 1 SSSE3, 2 AVX2, 3 AVX-512), else 0.
extern "C" ZK_EXPORT int kv_test_base64_path_supported(int path) {
    return path >= 0 && path < base64_path_count &&
           base64_path_supported(static_cast<base64_path>(path));
}

// 1 when the exported functions take path from now on, 0 when this processor lacks it.
extern "C" ZK_EXPORT int kv_test_base64_force_path(int path) {
    return path >= 0 && path < base64_path_count &&
           base64_force_path(static_cast<base64_path>(path));
}
