/*
 * Builds the texts of the approval notices as Phrase patterns with arguments. QT_TRANSLATE_NOOP
 * marks each pattern for Qt's extraction under the "Kavren" context and leaves the string as it
 * is. requestTexts turns a request's notice into the plain strings the notification server takes,
 * putting each phrase in words through `say` or in English.
 */
#include "service/notification_texts.h"

namespace kavren {

RequestNotice requestNotice(const ApprovalRequest& request) {
  RequestNotice notice;
  notice.summary =
      Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"), {request.name});
  // With a code the user compares codes. Without one there is nothing to compare, so the phone's
  // host is named instead.
  if (request.code) {
    notice.body = Phrase(
        QT_TRANSLATE_NOOP("Kavren", "Code %1. Allow it only if the phone shows the same code."),
        {*request.code});
  } else {
    notice.body =
        Phrase(QT_TRANSLATE_NOOP("Kavren", "Phone at %1, over Wi-Fi. Allow it only if it's yours."),
               {request.host});
  }
  notice.open = QT_TRANSLATE_NOOP("Kavren", "Review request\u2026");
  notice.deny = QT_TRANSLATE_NOOP("Kavren", "Don't Allow");
  notice.allow = QT_TRANSLATE_NOOP("Kavren", "Allow");
  return notice;
}

ApprovedNotice approvedNotice(const std::string& name) {
  return {Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D is approved"), {name}),
          QT_TRANSLATE_NOOP("Kavren", "It can control Mixxx now; Kavren Vuvo remembers it.")};
}

NotificationServer::RequestTexts requestTexts(const ApprovalRequest& request, const Say& say) {
  const RequestNotice notice = requestNotice(request);
  // An empty `say`, the default, gives each phrase's English text.
  const auto words = [&](const Phrase& phrase) { return say ? say(phrase) : phrase.english(); };
  return {words(notice.summary), words(notice.body), words(notice.open), words(notice.deny),
          words(notice.allow)};
}

}  // namespace kavren
