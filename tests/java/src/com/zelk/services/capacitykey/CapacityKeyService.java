package com.zelk.services.capacitykey;

/** Declares the natives that libzelk_servers binds on CapacityKeyService. */
public class CapacityKeyService {
    public native void nativeInitCapacityKey();
    public native int nativeCapacityKeySetSensitivity(int a0, int a1);
    public native int nativeSetServiceState(byte[] a0);
}
