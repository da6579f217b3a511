#include "update/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace veltor_desktop::update {
namespace {

namespace fs = std::filesystem;

veltor::Error system_error(std::string what) {
    return veltor::Error(std::move(what) + ": " + std::strerror(errno));
}

// A path inside the archive split into its components, or an error when it
// is absolute or climbs with "..". "." and empty components are dropped.
veltor::Result<std::vector<std::string>> components(std::string_view path) {
    if (path.starts_with('/')) return veltor::Error("the update package holds an absolute path: " + std::string(path));
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") return veltor::Error("the update package holds a path leaving its folder: " + std::string(path));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Whether a symbolic link at `link` (components below the bundle folder)
// pointing to `target` stays inside the bundle folder. A ".." after a name
// is refused outright: that name may itself be a link, and the kernel climbs
// from wherever it points, not from where the text suggests. Leading ".."
// climb from the link's own folder, which is a real folder because no entry
// is written through a link.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    std::size_t depth = link.size() - 1;  // the folder holding the link
    bool named = false;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (named || depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path out = base;
    for (const auto& p : parts) out /= p;
    return out;
}

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

veltor::Error archive_failure(archive* a, std::string_view step) {
    const char* text = archive_error_string(a);
    return veltor::Error("the update package cannot be unpacked: " + std::string(step) +
                         (text != nullptr ? std::string(": ") + text : std::string()));
}

veltor::Error too_many_bytes(const UnpackLimits& limits) {
    return veltor::Error("the update package unpacks to more than " + std::to_string(limits.bytes) + " bytes");
}

// Copies one file's data, adding its length (up to its last byte, holes
// included) to `unpacked`.
veltor::Status copy_data(archive* reader, archive* writer, const char* name, const UnpackLimits& limits,
                         std::uint64_t& unpacked) {
    const std::uint64_t before = unpacked;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return {};
        if (status != ARCHIVE_OK) return archive_failure(reader, name);
        if (offset < 0) return archive_failure(reader, name);
        unpacked = std::max(unpacked, before + static_cast<std::uint64_t>(offset) + size);
        if (unpacked > limits.bytes) return too_many_bytes(limits);
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) return archive_failure(writer, name);
    }
}

// Unpacks the package's one top-level folder into `into`, which must not
// exist yet.
veltor::Status unpack(std::span<const std::uint8_t> package, const fs::path& into, const UnpackLimits& limits) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return archive_failure(reader.get(), "opening");
    }
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    // Paths are checked and made absolute below; these flags guard the
    // writing itself (no following a link planted by an earlier entry). No
    // owner or set-id bits are restored from the package.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_TIME);

    std::string top;
    std::size_t entries = 0;
    std::size_t headers = 0;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return archive_failure(reader.get(), "reading an entry");
        if (++headers > limits.entries) {
            return veltor::Error("the update package holds more than " + std::to_string(limits.entries) + " entries");
        }
        const char* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr) return veltor::Error("the update package holds an entry without a name");
        auto parts = components(raw_name);
        if (!parts) return parts.error();
        if (parts->empty()) continue;
        if (top.empty()) top = parts->front();
        if (parts->front() != top) return veltor::Error("the update package must hold exactly one top-level folder");
        parts->erase(parts->begin());

        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr) {
            auto target = components(hardlink);
            if (!target) return target.error();
            if (target->size() < 2 || target->front() != top) {
                return veltor::Error("the update package holds a link pointing out of its folder: " +
                                     std::string(raw_name));
            }
            target->erase(target->begin());
            archive_entry_copy_hardlink(entry, join(into, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (parts->empty() || target == nullptr || !link_stays_inside(*parts, target)) {
                return veltor::Error("the update package holds a link pointing out of its folder: " +
                                     std::string(raw_name));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return veltor::Error("the update package holds an entry that is neither file, folder nor link: " +
                                 std::string(raw_name));
        } else if (parts->empty() && type != AE_IFDIR) {
            return veltor::Error("the update package must hold exactly one top-level folder");
        }

        // Refused before the file is made when its header says it is too large.
        if (hardlink == nullptr && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.bytes - unpacked) {
            return too_many_bytes(limits);
        }
        archive_entry_copy_pathname(entry, join(into, *parts).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return archive_failure(writer.get(), raw_name);
        if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
            if (auto copied = copy_data(reader.get(), writer.get(), raw_name, limits, unpacked); !copied) return copied;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return archive_failure(writer.get(), raw_name);
        ++entries;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return archive_failure(writer.get(), "finishing");
    if (entries == 0 || top.empty()) return veltor::Error("the update package is empty");
    return {};
}

bool is_executable_file(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Removes a folder of ours; what cannot be removed is left to the next run.
void discard(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The previous bundle could not be put back and lies beside the new one.
constexpr std::string_view kStranded = "Stranded";

// Exchanges the two folders in one step, or, where the file system cannot,
// moves the old one aside and the new one in, putting the old one back when
// the second move fails. Afterwards `fresh` holds the previous bundle.
veltor::Status swap_in(const fs::path& fresh, const fs::path& root) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return system_error("Failed to move the new app into place");
    const fs::path aside = fresh.parent_path().string() + ".previous";
    if (::rename(root.c_str(), aside.c_str()) != 0) return system_error("Failed to move the new app into place");
    if (::rename(fresh.c_str(), root.c_str()) != 0) {
        const veltor::Error moved = system_error("Failed to move the new app into place");
        if (::rename(aside.c_str(), root.c_str()) != 0) {
            return veltor::Error("failed to install the update and to restore the previous app, which was left at " +
                                 aside.string())
                .with_code(std::string(kStranded));
        }
        return moved;
    }
    if (::rename(aside.c_str(), fresh.c_str()) != 0) discard(aside);
    return {};
}

}  // namespace

veltor::Result<Bundle> running_bundle() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path root = exe.parent_path().parent_path();
    if (ec || exe.empty() || root.empty() || root == root.root_path() || exe.parent_path().filename() != "bin" ||
        exe.filename() != kBundleProgram.filename()) {
        return veltor::Error("Failed to determine updater package extract path.");
    }
    // The arguments as the kernel keeps them: NUL-terminated, the program's
    // name first.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
    if (!args.empty()) args.erase(args.begin());
    return Bundle{root, kBundleProgram, std::move(args)};
}

veltor::Status install_bundle(const Bundle& bundle, std::span<const std::uint8_t> package,
                              const UnpackLimits& limits) {
    // Beside the bundle, so that the final rename stays on one file system;
    // hidden, so that nothing mistakes it for an installation.
    std::string pattern = (bundle.root.parent_path() / ("." + bundle.root.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return system_error("cannot create a folder beside " + bundle.root.string());
    const fs::path staging = pattern;
    const fs::path fresh = staging / "bundle";

    veltor::Status status = unpack(package, fresh, limits);
    if (status && !is_executable_file(fresh / bundle.program)) {
        status = veltor::Error("the update package holds no program at " + bundle.program.string());
    }
    if (status) status = swap_in(fresh, bundle.root);
    if (status || status.error().code() != kStranded) discard(staging);
    return status;
}

namespace {

// Everything this process holds open beyond the standard streams (the web
// engine's sockets and pipes, the display and bus connections) stays behind
// when it replaces itself: the new program opens its own, and an inherited
// one, such as a listening port, would keep it from taking its place.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each descriptor by name.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd >= first && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

veltor::Error restart(const Bundle& bundle) {
    const std::string program = (bundle.root / bundle.program).string();
    close_on_exec_from(3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : bundle.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return system_error("cannot start " + program);
}

}  // namespace veltor_desktop::update
