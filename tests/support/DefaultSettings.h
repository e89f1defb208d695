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
    for (int n = 1; n <= 19; ++n) {
        const std::string s = std::to_string(n);
        t += "String" + s + "=\nStringHex" + s + "=\nStringDsp" + s + "=\n";
    }
    return t + "CycSendTime=1000\n";
}

} // namespace testsupport
