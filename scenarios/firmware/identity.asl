// The chip mounted in line with the device: ROTM gives the identity, one row per device axis.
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
                Return (Package (3) { "1 0 0", "0 1 0", "0 0 1" })
            }
        }
    }
}
