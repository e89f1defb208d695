/*
 * Builds two complete settings files as plain strings for tests to write out or compare with.
 * DefaultSettingsFile uses bare LF line ends, while WindowsSettingsFile uses CRLF and puts the GBK
 * constants in as raw bytes. Both join a fixed head to rows numbered 1 to 19 and a closing
 * CycSendTime line, so the order of the appends is the order of the keys in the file.
 */
#pragma once
// The settings file a first start writes, key by key in order.

#include <string>

namespace testsupport {

inline std::string DefaultSettingsFile() {
    std::string t = "[COM_SETTING]\n"
                    "PortNum=COM8\n"
                    "BitRate=115200\n"
                    "DataBits=8\n"
                    "StopBits=1\n"
                    "Parity=None\n"
                    "BitRateList=110,300,600,1200,2400,4800,9600,14400,19200,38400,56000,57600,"
                    "115200,128000,256000\n"
                    "[CMD]\n"
                    "Cmd=AUTO_CLEAR\n"
                    "LeftExpand=1\n"
                    "AutoClear=1\n"
                    "[SEND]\n"
                    "OpenFileDir=No File Selected\n"
                    "SendString0=Hello World 000\n"
                    "SendString1=Hello World 111\n"
                    "SendStringHex0=AA 55\n"
                    "SendStringHex1=55 AA\n"
                    "HexSend0=0\n"
                    "HexSend1=1\n"
                    "NewLineSend0=1\n"
                    "NewLineSend1=0\n"
                    "FileSend=1\n"
                    "AutoSendTime=100\n"
                    "[FONT]\n"
                    "Font=60,-402653169,0,180,0,0,134,2,宋体,\n"
                    "[BKCOLOR]\n"
                    "BackColor=16777215\n"
                    "[SendMore]\n"
                    "HexSend=00000000000000000000\n";
    // Each pass adds three empty keys, so n = 1 gives "String1=", "StringHex1=" and "StringDsp1=",
    // each on its own line.
    for (int n = 1; n <= 19; ++n) {
        const std::string s = std::to_string(n);
        t += "String" + s + "=\nStringHex" + s + "=\nStringDsp" + s + "=\n";
    }
    // No section header follows [SendMore], so this key still belongs to that section although it
    // comes after the rows.
    return t + "CycSendTime=1000\n";
}

// Texts in the GBK code page, as Tarvo for Windows writes them on a Chinese system.
inline const std::string GBK_HELLO_WORLD = "\xC4\xE3\xBA\xC3 \xCA\xC0\xBD\xE7"; // 你好 世界
// Written as escapes, the bytes don't depend on the encoding of this source file. A hex escape
// takes in every hex digit after it, so text starting with 0-9 or a-f must go in a separate
// literal.
inline const std::string GBK_SONGTI = "\xCB\xCE\xCC\xE5";                       // 宋体
inline const std::string GBK_CLEAR = "\xC7\xE5\xC6\xC1";                        // 清屏
inline const std::string GBK_USER = "\xD3\xC3\xBB\xA7";                         // 用户
inline const std::string GBK_NOTE = "\xC3\xE8\xCA\xF6";                         // 描述

// A whole settings file from a Chinese Windows system: GBK texts, CRLF line ends, a send-panel
// row longer than its edit; cmd replaces the command word when given.
inline std::string WindowsSettingsFile(const std::string& cmd = GBK_CLEAR) {
    // cmd goes in byte for byte, so a caller must pass it already encoded in GBK and without a
    // line end.
    std::string t = "[COM_SETTING]\r\nPortNum=COM8\r\nBitRate=115200\r\nDataBits=8\r\n"
                    "StopBits=1\r\nParity=None\r\n"
                    "BitRateList=110,300,600,1200,2400,4800,9600,14400,19200,38400,56000,57600,"
                    "115200,128000,256000\r\n"
                    "[CMD]\r\nCmd=" +
                    cmd +
                    "\r\nLeftExpand=1\r\nAutoClear=1\r\n"
                    "[SEND]\r\nOpenFileDir=C:\\Users\\" +
                    GBK_USER + "\\data.txt\r\nSendString0=" + GBK_HELLO_WORLD +
                    "\r\nSendString1=" + GBK_HELLO_WORLD +
                    "!\r\nSendStringHex0=AA 55\r\nSendStringHex1=55 AA\r\nHexSend0=0\r\n"
                    "HexSend1=0\r\nNewLineSend0=1\r\nNewLineSend1=0\r\nFileSend=0\r\n"
                    "AutoSendTime=100\r\n"
                    "[FONT]\r\nFont=60,-402653169,0,180,0,0,134,2," +
                    GBK_SONGTI +
                    ",\r\n[BKCOLOR]\r\nBackColor=16777215\r\n[SendMore]\r\n"
                    "HexSend=0000000000000000000\r\n";
    for (int n = 1; n <= 19; ++n) {
        const std::string s = std::to_string(n);
        // Row 1 holds double-byte text, row 2 holds 300 letters as the overlong case, and rows 3
        // to 19 stay empty.
        const std::string text = n == 1   ? GBK_HELLO_WORLD
                                 : n == 2 ? std::string(300, 'a')
                                          : std::string();
        // Just row 1 gets a description. The parentheses are needed because + binds tighter than
        // ?:.
        t += "String" + s + "=" + text + "\r\nStringHex" + s + "=\r\nStringDsp" + s + "=" +
             (n == 1 ? GBK_NOTE : std::string()) + "\r\n";
    }
    return t + "CycSendTime=1000\r\n";
}

} // namespace testsupport
