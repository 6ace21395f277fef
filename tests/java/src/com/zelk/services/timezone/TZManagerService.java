package com.zelk.services.timezone;

/** Declares the natives that libzelk_servers binds on TZManagerService. */
public class TZManagerService {
    public native int nativeUpdateTimeZoneDB(long a0);
    public native String nativeLocationToTimeZone(long a0, double a1, double a2);
    public native long initNativeTimeZoneDB();
}
