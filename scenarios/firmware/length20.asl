// A first row of data length 20, the longest the driver reads (19 characters and the zero). The chip is turned 45
// degrees about Z; the fourth fraction digit is ignored, so 0.7071 reads as 0.707.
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
                Return (Package (3) { "0.7071 -0.7071 0.00", "0.7071 0.7071 0", "0 0 1" })
            }
        }
    }
}
