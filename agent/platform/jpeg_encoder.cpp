// libjpeg reports a fatal error by calling a handler that must not return; the
// handler here jumps back to the one frame that set the jump point. Only that
// frame and libjpeg's own C frames are skipped by the jump, so that frame
// holds nothing with a destructor.
#include "jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace veltor_agent::platform {
namespace {

struct ErrorTrap {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the trap
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void fail_with_message(j_common_ptr cinfo) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, trap->message);
    std::longjmp(trap->jump, 1);
}

// Warnings would otherwise go to standard error.
void stay_quiet(j_common_ptr) {}

// The encoded file in a buffer of the C heap: libjpeg grows it from its own
// frames, where nothing may throw.
struct Destination {
    jpeg_destination_mgr manager;  // first, for the same reason as in ErrorTrap
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

// A screenshot of a full-HD screen is some hundreds of kilobytes.
constexpr std::size_t kFirstBufferBytes = 256 * 1024;

Destination& destination_of(j_compress_ptr cinfo) { return *reinterpret_cast<Destination*>(cinfo->dest); }

void start_buffer(j_compress_ptr cinfo) {
    Destination& dest = destination_of(cinfo);
    dest.data = static_cast<unsigned char*>(std::malloc(kFirstBufferBytes));
    if (dest.data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest.capacity = kFirstBufferBytes;
    dest.manager.next_output_byte = dest.data;
    dest.manager.free_in_buffer = dest.capacity;
}

boolean grow_buffer(j_compress_ptr cinfo) {
    Destination& dest = destination_of(cinfo);
    const std::size_t used = dest.capacity;
    auto* grown = static_cast<unsigned char*>(std::realloc(dest.data, used * 2));
    if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest.data = grown;
    dest.capacity = used * 2;
    dest.manager.next_output_byte = dest.data + used;
    dest.manager.free_in_buffer = dest.capacity - used;
    return TRUE;
}

void end_buffer(j_compress_ptr cinfo) {
    Destination& dest = destination_of(cinfo);
    dest.size = dest.capacity - dest.manager.free_in_buffer;
}

// Whether the picture was written; on failure the trap holds libjpeg's text.
bool compress(jpeg_compress_struct& cinfo, ErrorTrap& trap, JSAMPROW* rows, std::uint32_t width,
              std::uint32_t height, int quality, Destination& dest) {
    if (setjmp(trap.jump) != 0) return false;
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.manager;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Baseline: every quantisation entry within 1 to 255.
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = FALSE;
    const int luma_sampling = quality < kFullChromaQuality ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = luma_sampling;
    cinfo.comp_info[0].v_samp_factor = luma_sampling;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

veltor::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                      std::uint32_t height, int quality) {
    const std::size_t row_bytes = std::size_t{width} * 3;
    if (width == 0 || height == 0 || rgb.size() < row_bytes * height) {
        return veltor::Error("picture of " + std::to_string(width) + "x" + std::to_string(height) + " needs " +
                             std::to_string(row_bytes * height) + " bytes, got " + std::to_string(rgb.size()));
    }
    // libjpeg takes rows as non-const pointers but only reads them.
    std::vector<JSAMPROW> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<JSAMPROW>(rgb.data() + y * row_bytes);

    jpeg_compress_struct cinfo{};
    ErrorTrap trap{};
    cinfo.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = fail_with_message;
    trap.manager.output_message = stay_quiet;
    Destination dest{};
    dest.manager.init_destination = start_buffer;
    dest.manager.empty_output_buffer = grow_buffer;
    dest.manager.term_destination = end_buffer;
    const bool written = compress(cinfo, trap, rows.data(), width, height, quality, dest);
    jpeg_destroy_compress(&cinfo);
    veltor::Result<std::vector<std::uint8_t>> result = veltor::Error(trap.message);
    if (written) result = std::vector<std::uint8_t>(dest.data, dest.data + dest.size);
    std::free(dest.data);
    return result;
}

}  // namespace veltor_agent::platform
