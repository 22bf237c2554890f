// Renders the application's drawing (favicon.svg) into the icon files the build and the packaging need:
//   vyr_icons png  <svg> <size> <out.png>         one RGBA PNG of size x size pixels
//   vyr_icons ico  <svg> <out.ico> <size>...      an icon file whose images are RGBA PNGs, in the order given
//   vyr_icons icns <svg> <out.icns>               a macOS icon file with PNG images from 16 to 1024 pixels
// The SVG goes through gdk-pixbuf's SVG loader, so the build needs nothing besides GTK's own libraries.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vyr_icons: %s\n", message.c_str());
    std::exit(1);
}

Bytes render_png(const char* svg, int size) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &error);
    if (!pixbuf) fail(std::string("cannot render ") + svg + ": " + (error ? error->message : "unknown error"));
    if (!gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_width(pixbuf) != size ||
        gdk_pixbuf_get_height(pixbuf) != size) {
        fail("the drawing did not render as a square RGBA image");
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
        fail(std::string("cannot encode PNG: ") + (error ? error->message : "unknown error"));
    }
    Bytes png(buffer, buffer + length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

void put16le(Bytes& out, unsigned value) {
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}
void put32le(Bytes& out, std::uint32_t value) {
    put16le(out, value & 0xFFFF);
    put16le(out, value >> 16);
}
void put32be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((value >> shift) & 0xFF);
}

// The icon-file layout: a 6-byte header, a 16-byte entry per image (0 stands for 256 pixels), then the images.
Bytes ico(const char* svg, const std::vector<int>& sizes) {
    std::vector<Bytes> images;
    for (int size : sizes) images.push_back(render_png(svg, size));
    Bytes out;
    put16le(out, 0);
    put16le(out, 1);
    put16le(out, static_cast<unsigned>(sizes.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
        out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
        out.push_back(0);  // no palette
        out.push_back(0);
        put16le(out, 1);   // planes
        put16le(out, 32);  // bits per pixel
        put32le(out, static_cast<std::uint32_t>(images[i].size()));
        put32le(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

// The macOS icon layout: "icns", the total length, then (type, length, PNG) per image; lengths are big-endian and
// count their own 8-byte headers.
Bytes icns(const char* svg) {
    const std::pair<const char*, int> kinds[] = {
        {"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024},
    };
    Bytes body;
    for (const auto& [type, size] : kinds) {
        Bytes png = render_png(svg, size);
        body.insert(body.end(), type, type + 4);
        put32be(body, static_cast<std::uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    Bytes out = {'i', 'c', 'n', 's'};
    put32be(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

int parse_size(const char* text) {
    char* end = nullptr;
    long size = std::strtol(text, &end, 10);
    if (*end != '\0' || size < 1 || size > 1024) fail(std::string("not an icon size: ") + text);
    return static_cast<int>(size);
}

void write(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "png" && argc == 5) {
        write(argv[4], render_png(argv[2], parse_size(argv[3])));
    } else if (mode == "ico" && argc >= 5) {
        std::vector<int> sizes;
        for (int i = 4; i < argc; ++i) sizes.push_back(parse_size(argv[i]));
        write(argv[3], ico(argv[2], sizes));
    } else if (mode == "icns" && argc == 4) {
        write(argv[3], icns(argv[2]));
    } else {
        fail("usage: vyr_icons png <svg> <size> <out> | ico <svg> <out> <size>... | icns <svg> <out>");
    }
    return 0;
}
