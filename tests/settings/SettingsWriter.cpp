// Writes settings in an endless loop; a test kills it at a random moment.
#include "settings/SettingsRecord.h"

#include <cstdio>
#include <string>

int main() {
    SettingsRecord settings;
    std::puts("ready");
    std::fflush(stdout);
    const std::string big(200, 'x');
    for (unsigned i = 0;; ++i) {
        settings.SetBitRate(i % 2 ? "9600" : "19200");
        settings.SetSendString0(big + std::to_string(i));
        settings.SetString(static_cast<int>(i % SENDMORE_ROWS), std::to_string(i));
        settings.Flush(); // a write in progress at almost any moment of the kill
    }
}
