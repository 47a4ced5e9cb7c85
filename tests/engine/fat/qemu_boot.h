// Starting a volume image under qemu-system-i386 for the boot-code tests:
// the machine boots the image as its first floppy or hard disk, and what it
// prints on the serial port comes back.
#pragma once

#include "tests/support/tool_run.h"

#include <filesystem>
#include <string>

namespace kwtest {

// "command" is a builtin of the shell, which Run starts only for a command
// that needs one: asked for here.
inline bool HaveQemu() {
    return Run("sh -c 'command -v qemu-system-i386' >/dev/null");
}

// Whether the machine printed `words`. The firmware's serial console mirrors
// its screen and, on a busy machine, can drop a dot or put its own line end
// inside what the boot code printed ("KWBOOT IOSYS", "K.\nWBOOT"), so dots and
// line ends are left out of both sides.
inline bool Printed(const std::string& shown, std::string words) {
    auto plain = [](std::string s) {
        std::erase_if(s, [](char c) { return c == '.' || c == '\r' || c == '\n'; });
        return s;
    };
    return plain(shown).find(plain(std::move(words))) != std::string::npos;
}

// What the machine printed until a stand-in loader reported, the boot code
// stopped at its key prompt, or a minute passed. `dir` holds the serial log.
inline std::string BootUnderQemu(const std::filesystem::path& vol, bool floppy,
                                 const std::filesystem::path& dir) {
    std::string drive = floppy ? "if=floppy -boot a" : "if=ide -boot c";
    std::filesystem::path serial = dir / "serial.txt";
    std::filesystem::remove(serial); // no earlier boot's words
    std::string out = serial.string();
    return Capture("timeout 60 qemu-system-i386 -nographic -no-reboot -m 16 "
                   "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file='" +
                   vol.string() + "',format=raw," + drive + " </dev/null >'" + out +
                   "' 2>&1 & q=$!; for i in $(seq 600); do "
                   "grep -aq 'LOADED\\|WRONG\\|Press a key' '" +
                   out +
                   "' 2>/dev/null && break; "
                   "kill -0 $q 2>/dev/null || break; sleep 0.1; done; "
                   "kill $q 2>/dev/null; wait $q; cat '" +
                   out + "'");
}

} // namespace kwtest
