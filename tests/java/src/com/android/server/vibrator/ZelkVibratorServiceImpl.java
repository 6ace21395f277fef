package com.android.server.vibrator;

/** Declares the natives that libzelk_servers binds on ZelkVibratorServiceImpl. */
public class ZelkVibratorServiceImpl {
    public native boolean vibratorProIsSupportAmplitudeControl();
    public native void vibratorProSetAmplitude(int a0);
    public native void vibratorProSetMountingAmplitude(int a0);
    public native long vibratorProVibrate(int a0, long a1, int a2, long a3);
    public native long vibratorProGameVibrate(int a0, long a1);
    public native void vibratorProCancel();
    public native boolean vibratorProSupportsExternalControl();
    public native void vibratorProSetExternalControl(boolean a0);
    public native long vibratorProGetWavEffectSizeBytes(String a0);
    public native void vibratorProSetTriggerIntensity(int a0);
    public native boolean vibratorProIsEffectNoSupported(int a0);
    public native boolean vibratorExtExists();
    public native void vibratorExtInit();
    public native void vibratorExtOn(long a0);
    public native void vibratorExtCancel();
    public native boolean vibratorExtIsSupportAmplitudeControl();
    public native void vibratorExtSetAmplitude(int a0);
    public native long vibratorExtPerformEffect(long a0, int a1);
    public native long vibratorExtVibrate(int a0, long a1, int a2, long a3);
    public native long vibratorExtGameVibrate(int a0, long a1);
    public native boolean vibratorExtSupportsExternalControl();
    public native void vibratorExtSetExternalControl(boolean a0);
    public native void vibratorExtSetTriggerIntensity(int a0);
}
