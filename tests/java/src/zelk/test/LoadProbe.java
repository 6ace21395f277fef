package zelk.test;

import com.android.server.biometrics.sensors.fingerprint.hidl.IconPolicy;
import com.android.server.vibrator.ZelkVibratorServiceImpl;
import com.android.server.zpivot.PivotJniHandler;
import com.zelk.services.capacitykey.CapacityKeyService;
import com.zelk.services.rms.util.JniTool;
import com.zelk.services.sarpower.ZelkSarPowerStateService;
import com.zelk.services.timezone.TZManagerService;
import com.zelk.services.touchscreen.TouchScreenService;

/**
 * Loads the library given as the first argument, then calls one harmless
 * native of every registration and prints, one line each, whether it is bound.
 */
public final class LoadProbe {
    private interface Call {
        void run() throws Throwable;
    }

    private static void probe(String name, Call call) {
        try {
            call.run();
            System.out.println(name + " bound");
        } catch (UnsatisfiedLinkError e) {
            System.out.println(name + " unbound");
        } catch (Throwable t) {
            System.out.println(name + " threw " + t);
        }
    }

    public static void main(String[] args) {
        System.load(args[0]);
        System.out.println("loaded");
        probe("TouchScreenService", () -> new TouchScreenService().nativeUdgGetAttn());
        probe("CapacityKeyService", () -> new CapacityKeyService().nativeInitCapacityKey());
        probe("ZelkSarPowerStateService",
                () -> new ZelkSarPowerStateService().nativeInitSarPowerState());
        probe("TZManagerService", () -> new TZManagerService().initNativeTimeZoneDB());
        probe("PivotJniHandler", () -> new PivotJniHandler().sendEvent("probe"));
        probe("ZelkVibratorServiceImpl.pro",
                () -> new ZelkVibratorServiceImpl().vibratorProSupportsExternalControl());
        probe("ZelkVibratorServiceImpl.ext",
                () -> new ZelkVibratorServiceImpl().vibratorExtIsSupportAmplitudeControl());
        probe("JniTool", () -> new JniTool().readFile(null));
        probe("IconPolicy", () -> new IconPolicy().nDecodeData(null));
    }
}
