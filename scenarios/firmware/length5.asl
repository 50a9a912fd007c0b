// A first row of data length 5, the shortest the driver reads: "-1 0" is (-1, 0, 0). With the second row the chip
// is turned 180 degrees about Z.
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
                Return (Package (3) { "-1 0", "0 -1 0", "0 0 1" })
            }
        }
    }
}
