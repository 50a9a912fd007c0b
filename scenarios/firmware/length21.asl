// A first row of data length 21 (20 characters and the zero): one character too long, passed over, so the first row
// stays cleared while the other rows are read.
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
                Return (Package (3) { "0.70710 -0.70710 0.0", "0.7071 0.7071 0", "0 0 1" })
            }
        }
    }
}
