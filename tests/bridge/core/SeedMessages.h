// One valid message per message name and answer kind that the bridge handles so far; the fuzz
// target's seeds are the same texts.
#pragma once

namespace bridge_test {

// Supplies complete JSON message texts as a plain array that a test can walk with a range-for.
// Entries named chromeHtmlMessage are told apart by method_name, and those with HtmlEvent further
// by event_type. Raw literals pass their backslashes on to the JSON parser, so a new entry is
// escaped once, for JSON only: Dynamic\\QEL\\Settings parses to single backslashes, and \" nests
// one JSON text inside a string, as in verifiedData. There is no null entry at the end, so take
// the length from the array itself. With inline, all source files that include the header share
// one array.
inline const char* const kSeedMessages[] = {
    R"({"messageName":"chromeHtmlMessage","method_name":"GetElementText","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"text":"t","encrypted":true})",
    R"({"messageName":"chromeHtmlMessage","method_name":"GetElementHtml","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"outer":true,"html":"<b>"})",
    R"({"messageName":"chromeHtmlMessage","method_name":"GetElementById","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"type":"input"})",
    R"({"messageName":"chromeHtmlMessage","method_name":"GetParentElement","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"type":"form"})",
    R"({"messageName":"chromeHtmlMessage","method_name":"GetAttributeByName","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"att_name":"a","att_value":"b"})",
    R"({"messageName":"chromeHtmlMessage","method_name":"GetElementLocation","caller_thread_id":77,"id":"e","tabId":5,"windowId":7,"top":1,"left":2,"right":3,"bottom":4})",
    R"({"messageName":"chromeHtmlMessage","method_name":"IsToolbarVisible","caller_thread_id":77,"id":"","tabId":5,"windowId":7,"visibility":true})",
    R"({"messageName":"chromeHtmlMessage","method_name":"RenderHtml","caller_thread_id":77,"tabId":5,"windowId":7,"result":"ok"})",
    R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent","event_type":"click","tabId":5,"windowId":7,"window_type":0,"id":"b","type":"button","name":"n","screenX":1,"screenY":2})",
    R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent","event_type":"keyup","tabId":5,"windowId":7,"window_type":1,"id":"b","type":"input","name":"n","screenX":1,"screenY":2,"altKey":false,"ctrlKey":true,"shiftKey":false,"keyCode":13})",
    R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent","event_type":"docloaded","tabId":5,"windowId":7,"window_type":1,"screenX":1,"screenY":2,"elements":[{"id":"a","type":"t","name":"n","left":1,"top":2,"right":3,"bottom":4}]})",
    R"({"messageName":"chromeHtmlMessage","method_name":"HtmlEvent","event_type":"update_elements","tabId":5,"windowId":7,"window_type":0,"screenX":1,"screenY":2,"elements":[{"id":"a"}]})",
    R"({"messageName":"collectURLsResponse","caller_thread_id":77,"tabId":5,"windowId":7,"annotateURLsArray":["http://a/","http://b/"],"dirStyle":"ltr"})",
    R"({"messageName":"setResultsResponse","caller_thread_id":77,"tabId":5,"windowId":7,"returnValue":true})",
    R"({"messageName":"tabRemoved","windowId":7,"tabId":5})",
    R"({"messageName":"domContentLoaded","windowId":7,"tabId":5,"frameid":0,"documentURL":"http://a/","topLevel":true,"collectionData":{"e":[]},"screenX":1,"screenY":2,"outerWidth":800,"outerHeight":600,"documentTitle":"t","documentReferrer":"r","documentReadyState":"complete"})",
    R"({"messageName":"chromeSetId","windowId":7,"tabId":5,"incognito":false,"windowType":"normal"})",
    R"({"messageName":"chromeOnTabUpdated","windowId":7,"tabId":5,"documentURL":"http://a/","status":"loading"})",
    R"({"messageName":"chromeOnNavEvent","windowId":7,"tabId":5,"topLevel":true,"beginNav":true,"documentURL":"http://a/","frameid":0,"collectionData":"{}"})",
    R"({"messageName":"setActiveTab","windowId":7,"tabId":5})",
    R"({"messageName":"tabReplaced","windowId":7,"tabId":5,"newTabId":6})",
    R"({"messageName":"tabAttached","windowId":7,"tabId":5})",
    R"({"messageName":"tabSelectionChanged","windowId":7,"tabId":5})",
    R"({"messageName":"windowClosed","windowId":7})",
    R"({"messageName":"SetSupportedFeatures","FeaturesMap":[true,false,1,0,null]})",
    R"({"messageName":"chromeCallback","windowId":7,"tabId":5,"frameid":3,"origin":"qrzRating","contentData":{"a":1},"documentURL":"http://a/","collectionData":{"e":[]}})",
    R"({"messageName":"zrPellick","windowId":7,"tabId":5,"frameid":3,"offset":"12%","collectionData":[{"prop":"{\"tagName\":\"SPAN\"}"}]})",
    R"({"messageName":"zrPellickScroll","windowId":7,"tabId":5})",
    R"({"messageName":"zrPellickMouseUp","windowId":7,"tabId":5,"frameid":3,"button":0,"collectionData":[{"prop":"{\"tagName\":\"SPAN\"}"}]})",
    R"({"messageName":"FormFillResult","windowId":7,"tabId":5,"verifiedData":"{\"filled\":2}"})",
    R"({"messageName":"FormEvent","windowId":7,"tabId":5,"frameid":0,"formEventType":"click","elementData":{"tagName":"INPUT"}})",
    R"({"messageName":"showSitelumePopupBrowser","windowId":7,"tabId":5})",
    R"({"messageName":"OnSubmit","windowId":7,"tabId":5,"documentURL":"https://a/login","documentTitle":"t","elementData":{"tagName":"FORM"},"sourceData":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\r\n"})",
    // Settings, form data, product answers and the small requests.
    R"({"messageName":"qvSettingsGet","callerId":"g","windowId":7,"tabId":5,"key":"Dynamic\\QEL\\Settings","append_sid":true,"append_key":"Sub","values":[{"name":"a"}]})",
    R"({"messageName":"qvSettingsSet","callerId":"s","windowId":7,"tabId":5,"key":"Dynamic\\QEL\\Settings","values":[{"name":"a","value":1},{"name":"b","value":"t"}]})",
    R"({"messageName":"qvSettingsIncrement","callerId":"i","windowId":7,"tabId":5,"key":"Dynamic\\QEL\\Settings","name":"count","value":2})",
    R"({"messageName":"Get_SitelumeSearchURLs","callerId":"u","windowId":7,"tabId":5})",
    R"({"messageName":"productInfo","callerId":"p","windowId":7,"tabId":5})",
    R"({"messageName":"getExtensionFeedbackParams","windowId":7,"tabId":5})",
    R"({"messageName":"getLandingPageParams","windowId":7,"tabId":5})",
    R"({"messageName":"resolveIp","callerId":"r","windowId":7,"tabId":5,"hostName":"127.0.0.1"})",
    R"({"messageName":"openMainUISettings","windowId":7,"tabId":5})",
    R"({"messageName":"pvoOrderReceived","windowId":7,"tabId":5,"pvoGuaranteeId":"G-1","pvoType":"buy"})",
    R"({"messageName":"ShowKeepChangeDlg","callerId":"k","windowId":7,"tabId":5,"dlgType":1})",
    R"({"messageName":"uninstallLegacyLockwellExtension","windowId":7,"tabId":5})",
    R"({"messageName":"OnSubmit","windowId":7,"tabId":5,"documentURL":"http://b/","documentTitle":"t","elementData":{"id":"f","type":"form"},"sourceData":"AAECAwQFBgcICQoLDA0ODyQOOyulyXhrIoptmq5blgpd55UQuc+4QFv5xA=="})",
};

}  // namespace bridge_test
