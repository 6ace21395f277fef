package com.android.server.biometrics.sensors.fingerprint.hidl;

/** Declares the natives that libzelk_servers binds on IconPolicy. */
public class IconPolicy {
    public native byte[] nDecodeFile(String a0);
    public native byte[] nDecodeData(byte[] a0);
}
