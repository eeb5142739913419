// Example rules for the scan plug-in libfilescan.so.
//
// The plug-in reads its rules from /usr/share/qel/scan.yar (YARA source, or
// rules compiled with yarac 4.2).  This file is an example only; the qel-filescan
// package installs it as
//   /usr/share/doc/qel-filescan/examples/scan.yar
// and never writes /usr/share/qel/scan.yar itself.  Install your own rules:
//   install -m 644 my-rules.yar /usr/share/qel/scan.yar
//
// The first matching rule, in the order of this file, gives the result: its
// integer meta "code" when that is 2 or more, else 2.  Private rules never
// decide.

// A file holding this marker text is reported with result 7, so the way a
// finding takes from the plug-in to the remote service can be tried out
// without real malware on the device.
rule qel_example_marker {
  meta:
    code = 7
    description = "test marker of the qel example rules"
  strings:
    $marker = "QEL-EXAMPLE-SCAN-MARKER"
  condition:
    $marker
}

// An ELF executable carrying a well-known packer's section names; result 2,
// the default finding.
rule qel_example_upx_packed_elf {
  meta:
    description = "ELF file packed with UPX"
  strings:
    $upx0 = "UPX!"
    $info = "$Info: This file is packed with the UPX executable packer"
  condition:
    uint32(0) == 0x464c457f and ($upx0 and $info)
}
