// The chip turned 90 degrees about Z on the board: the device's X is the chip's -Y and the device's Y is the chip's
// X (row r gives device axis r as weights of the chip's X, Y and Z). The magnetometer sits under its I2C
// controller, as on most boards, and ROTM is a named package rather than a method: the driver sees no difference.
DefinitionBlock ("", "SSDT", 2, "VYBRD", "MAG0", 0x00000001)
{
    Scope (\_SB)
    {
        Device (I2C1)
        {
            Name (_HID, "VYI2C01")
            Name (_UID, 1)

            Device (MAG0)
            {
                Name (_HID, "VYL3310")
                Name (_UID, 0)
                Name (ROTM, Package (3) { "0 -1 0", "1 0 0", "0 0 1" })
            }
        }
    }
}
