/*
 * Names the compiler, operating system and architecture of the build from predefined macros,
 * settled at compile time, and hands each out as a string built on its first call.
 */
#include "platform/build_target.h"

#include "util/never_destroyed.h"

namespace taviro::platform {
namespace {

// Two levels so that an argument such as __GNUC__ expands to its number before # turns it into
// text; one level would quote the macro's name.
#define TAVIRO_STR2(x) #x
#define TAVIRO_STR(x) TAVIRO_STR2(x)

// clang also defines __GNUC__, so it is asked first.
#if defined(__clang__)
constexpr const char* kToolchain = "clang-" TAVIRO_STR(__clang_major__) "." TAVIRO_STR(
    __clang_minor__) "." TAVIRO_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kToolchain =
    "gcc-" TAVIRO_STR(__GNUC__) "." TAVIRO_STR(__GNUC_MINOR__) "." TAVIRO_STR(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kToolchain = "unknown";
#endif

#if defined(__linux__)
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// Only 64-bit RISC-V is named; 32-bit falls through to "unknown".
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// Big-endian 64-bit PowerPC does not match and also yields "unknown".
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
constexpr const char* kArch = "unknown";
#endif

#undef TAVIRO_STR
#undef TAVIRO_STR2

}  // namespace

// Never destroyed, so callers on any thread, even during exit, read a live string.
const std::string& ToolchainVersion() {
  // The local static is initialized exactly once, even when first calls race, as the language
  // guarantees.
  static util::NeverDestroyed<const std::string> text(kToolchain);
  return *text;
}

const std::string& OsName() {
  static util::NeverDestroyed<const std::string> text(kOs);
  return *text;
}

const std::string& ArchName() {
  static util::NeverDestroyed<const std::string> text(kArch);
  return *text;
}

}  // namespace taviro::platform
