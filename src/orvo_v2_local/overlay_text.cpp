#include "orvo_v2_local/overlay_text.h"

#include <cmath>
#include <cstdio>

namespace orvo {

const std::map<std::string, OverlayTexts> OVERLAY_TEXT = {
    {"en",
     {
         {"title", "ON LEAVE"},
         {"normal", "Your computer will shut down when the countdown reaches 00:00."},
         {"pending", "Leave saved locally — synchronizing automatically."},
         {"warning", "WARNING: automatic shutdown is less than 5 minutes away."},
         {"final", "FINAL SHUTDOWN WARNING"},
         {"verify", "Waiting for a safe cloud confirmation. The computer will NOT shut down while state is uncertain."},
         {"back", "Emergency Back + Cancel Shutdown"},
         {"back_confirm", "Return from Leave and cancel automatic shutdown now?"},
         {"back_saved", "Back saved locally. Shutdown is cancelled and cloud synchronization continues automatically."},
         {"timer_name", "Time left until shutdown"},
         {"timer_description", "Hours, minutes and seconds until the computer shuts down automatically."},
         {"back_description", "Records your Back now and cancels the automatic shutdown, after you confirm."},
     }},
    {"id",
     {
         {"title", "SEDANG IZIN"},
         {"normal", "Komputer akan mati otomatis saat hitung mundur mencapai 00:00."},
         {"pending", "Izin tersimpan di komputer — sinkronisasi berjalan otomatis."},
         {"warning", "PERINGATAN: kurang dari 5 menit menuju shutdown otomatis."},
         {"final", "PERINGATAN SHUTDOWN TERAKHIR"},
         {"verify", "Menunggu konfirmasi cloud yang aman. Komputer TIDAK akan mati saat status belum pasti."},
         {"back", "Kembali Darurat + Batalkan Shutdown"},
         {"back_confirm", "Kembali dari Izin dan batalkan shutdown otomatis sekarang?"},
         {"back_saved",
          "Kembali tersimpan di komputer. Shutdown dibatalkan dan sinkronisasi cloud berlanjut otomatis."},
         {"timer_name", "Sisa waktu sampai shutdown"},
         {"timer_description", "Jam, menit, dan detik sampai komputer mati otomatis."},
         {"back_description", "Mencatat Kembali sekarang dan membatalkan shutdown otomatis setelah Anda konfirmasi."},
     }},
    {"zh-TW",
     {
         {"title", "離開中"},
         {"normal", "倒數到 00:00 時，電腦將自動關機。"},
         {"pending", "離開已儲存在本機，正在自動同步。"},
         {"warning", "警告：距離自動關機不到 5 分鐘。"},
         {"final", "最後關機警告"},
         {"verify", "正在等待安全的雲端確認。狀態不確定時，電腦不會關機。"},
         {"back", "緊急返回並取消關機"},
         {"back_confirm", "現在返回並取消自動關機嗎？"},
         {"back_saved", "返回已儲存在本機。關機已取消，雲端同步會自動繼續。"},
         {"timer_name", "距離關機的剩餘時間"},
         {"timer_description", "電腦自動關機前剩餘的時、分、秒。"},
         {"back_description", "確認後立即記錄返回並取消自動關機。"},
     }},
    {"th",
     {
         {"title", "กำลังพัก"},
         {"normal", "คอมพิวเตอร์จะปิดอัตโนมัติเมื่อเวลานับถอยหลังถึง 00:00"},
         {"pending", "บันทึกการพักไว้ในเครื่องแล้ว — กำลังซิงก์อัตโนมัติ"},
         {"warning", "คำเตือน: เหลือเวลาไม่ถึง 5 นาทีก่อนปิดเครื่องอัตโนมัติ"},
         {"final", "คำเตือนปิดเครื่องขั้นสุดท้าย"},
         {"verify", "กำลังรอการยืนยันจากคลาวด์อย่างปลอดภัย เครื่องจะไม่ปิดเมื่อสถานะยังไม่แน่นอน"},
         {"back", "กลับฉุกเฉิน + ยกเลิกปิดเครื่อง"},
         {"back_confirm", "กลับจากการพักและยกเลิกการปิดเครื่องอัตโนมัติตอนนี้หรือไม่?"},
         {"back_saved", "บันทึกการกลับไว้ในเครื่องแล้ว ยกเลิกการปิดเครื่องแล้วและจะซิงก์คลาวด์ต่ออัตโนมัติ"},
         {"timer_name", "เวลาที่เหลือก่อนปิดเครื่อง"},
         {"timer_description", "ชั่วโมง นาที และวินาทีที่เหลือก่อนคอมพิวเตอร์ปิดอัตโนมัติ"},
         {"back_description", "บันทึกการกลับทันทีและยกเลิกการปิดเครื่องอัตโนมัติหลังจากคุณยืนยัน"},
     }},
    {"vi",
     {
         {"title", "ĐANG NGHỈ"},
         {"normal", "Máy tính sẽ tự động tắt khi đếm ngược về 00:00."},
         {"pending", "Đã lưu nghỉ trên máy — đang tự động đồng bộ."},
         {"warning", "CẢNH BÁO: còn dưới 5 phút trước khi tự động tắt máy."},
         {"final", "CẢNH BÁO TẮT MÁY CUỐI CÙNG"},
         {"verify", "Đang chờ xác nhận đám mây an toàn. Máy tính sẽ KHÔNG tắt khi trạng thái chưa chắc chắn."},
         {"back", "Quay lại khẩn cấp + Hủy tắt máy"},
         {"back_confirm", "Quay lại làm việc và hủy tự động tắt máy ngay bây giờ?"},
         {"back_saved", "Đã lưu Quay lại trên máy. Tắt máy đã được hủy và đồng bộ đám mây tiếp tục tự động."},
         {"timer_name", "Thời gian còn lại trước khi tắt máy"},
         {"timer_description", "Số giờ, phút và giây còn lại trước khi máy tính tự động tắt."},
         {"back_description", "Ghi nhận Quay lại ngay và hủy tự động tắt máy sau khi bạn xác nhận."},
     }},
};

const OverlayTexts& overlay_texts(const std::string& language) {
  // An empty code is not in the table either, so it takes the English texts too.
  auto found = OVERLAY_TEXT.find(language);
  if (found == OVERLAY_TEXT.end()) found = OVERLAY_TEXT.find("en");
  return found->second;
}

const std::string& overlay_text(const std::string& language, const std::string& key) {
  // Every language holds every key; a key outside the table is a programming error.
  return overlay_texts(language).at(key);
}

std::string hms(double seconds) {
  // NaN fails "seconds > 0" and shows as 0; the upper clamp keeps the cast defined.
  long long total = 0;
  if (seconds > 0) total = seconds >= 9.0e18 ? 9000000000000000000LL : static_cast<long long>(std::trunc(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

OverlayViewModel overlay_view_model(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) {
  const OverlayTexts& texts = overlay_texts(timer.language);
  const bool warning = remaining_seconds <= OVERLAY_WARNING_SECONDS;
  const std::string pending_line = timer.cloud_confirmed ? std::string() : texts.at("pending");

  OverlayViewModel view;
  if (phase == "verify") {
    view.title = texts.at("title");
    view.message = texts.at("verify");
    view.sync = texts.at("pending");
    view.accent = overlay_colour::kAccentWarning;
  } else if (phase == "final") {
    view.title = texts.at("final");
    view.message = texts.at("warning");
    view.accent = overlay_colour::kAccentFinal;
  } else if (warning) {
    view.title = texts.at("title");
    view.message = texts.at("warning");
    view.sync = pending_line;
    view.accent = overlay_colour::kAccentWarning;
  } else {
    view.title = texts.at("title");
    view.message = texts.at("normal");
    view.sync = pending_line;
    view.accent = overlay_colour::kHeader;
  }
  view.timer_text = hms(static_cast<double>(remaining_seconds));
  view.timer_colour = warning ? overlay_colour::kTimerWarning : overlay_colour::kTimer;
  view.button = texts.at("back");
  view.timer_accessible_name = texts.at("timer_name") + " " + view.timer_text;
  view.timer_accessible_description = texts.at("timer_description");
  view.button_accessible_description = texts.at("back_description");
  return view;
}

}  // namespace orvo
