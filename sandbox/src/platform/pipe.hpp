#pragma once
// Anonymous pipes between this process and a child it launches (pipe_win.cpp: pipe HANDLEs;
// pipe_posix.cpp: descriptors).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarnel {

using NativeHandle = std::intptr_t;  // a HANDLE on Windows, a descriptor elsewhere

struct PipeEnds {
  NativeHandle read;
  NativeHandle write;
};

// A pipe of which no end is inherited by any child unless a launch names it, and whose ends are
// never standard descriptors, so that placing a child's standard streams cannot overwrite them.
// Errors are finished texts.
tl::expected<PipeEnds, std::string> make_pipe();

// One read of at most `size` bytes; 0 only at end of stream. Blocks.
tl::expected<std::size_t, std::string> read_chunk(NativeHandle pipe, char* buffer,
                                                  std::size_t size);

// Writes every byte. A reader that is gone fails the write instead of ending this process (on
// POSIX, SIGPIPE stays blocked in the calling thread for that).
tl::expected<void, std::string> write_all(NativeHandle pipe, std::string_view bytes);

void close_handle(NativeHandle handle) noexcept;

// The number by which a child names a handle it inherited.
std::string handle_text(NativeHandle handle);

// The child's side: reads the whole text of the inherited pipe that `text` names, then closes it.
tl::expected<std::string, std::string> read_inherited_pipe(std::string_view text);

}  // namespace tarnel
