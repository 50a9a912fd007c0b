// Three rows of data length 20 need an 84-byte answer, one more than the driver's 83-byte buffer: the ACPI driver
// answers with the header only and STATUS_BUFFER_OVERFLOW, and the driver reads nothing.
DefinitionBlock ("", "SSDT", 2, "VYBRD", "MAG0", 0x00000001)
{
    Scope (\_SB)
    {
        Device (MAG0)
        {
            Name (_HID, "VYL3310")
            Name (_UID, 0)
            Method (ROTM, 0, NotSerialized)
            {
                Return (Package (3) { "1.0000 0.0000 0.000", "0.0000 1.0000 0.000", "0.0000 0.0000 1.000" })
            }
        }
    }
}
